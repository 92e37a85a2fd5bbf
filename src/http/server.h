#pragma once
// The HTTP server: the route table (exact paths, every method), the CORS filter, the server name
// header, body limits and the logging net for handler exceptions.
//
// Serving model: a few I/O threads run every connection event-driven (one session per connection:
// read a request -> run its handler -> write the reply -> read the next), and handlers run on a
// fixed pool of worker threads, since they block on MySQL and Redis; a few per core run at once
// and the rest wait their turn, unless those running are slow. Pipelined requests are
// answered in order, one at a time per connection. Preflights and unknown paths are answered on
// the I/O thread without a worker.
//
// Operations hooks:
//  - ServerOptions::on_request is called once per answered request (on the thread that finished
//    it) with the route path as bound ("" for a path that is not bound: 404, preflights of unknown
//    paths, and transport answers such as 400, 413 and 431), the HTTP status and the seconds from
//    the end of the request head to the reply handed to the socket. It must be cheap and must not
//    throw.
//  - Server::stats() gives live gauges and counters, readable from any thread.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/message.h"

namespace http {

using Handler = std::function<void(const Request&, Response&)>;

class Router {
 public:
  void Bind(const std::string& path, Handler h);
  // Binds every path that starts with prefix (which ends in "/") and has no exact route of its
  // own; the longest matching prefix wins. For static content below one directory.
  void BindPrefix(const std::string& prefix, Handler h);
  const Handler* Find(const std::string& path) const;
  // The bound path or prefix that path is served by (the stored string, which lives as long as
  // the router), or null.
  const std::string* BoundPath(const std::string& path) const;
  // Paths and prefixes in the order bound.
  const std::vector<std::string>& paths() const { return order_; }

 private:
  const std::pair<const std::string, Handler>* Match(const std::string& path) const;

  std::unordered_map<std::string, Handler> routes_;
  std::map<std::string, Handler> prefixes_;
  std::vector<std::string> order_;
};

using RequestObserver = std::function<void(const std::string& route, int status, double seconds)>;

struct ServerOptions {
  std::string server_name;                      // AppName + HTTPPort; no Server header when empty
  size_t max_body_bytes = 32u * 1024 * 1024;    // larger bodies get HTTP 413
  size_t max_head_bytes = 64u * 1024;           // larger request heads get HTTP 431
  int threads = 32;                             // handler (worker) threads
  int active_handlers = 0;                      // handlers run at once; 0 = two per core plus two
  std::chrono::milliseconds slow_handler{20};   // a handler running longer stops counting as active
  int io_threads = 2;                           // threads running the connections
  std::chrono::seconds idle_timeout{60};        // keep-alive wait for the next request
  std::chrono::seconds head_timeout{10};        // first byte of a request head -> its end
  std::chrono::seconds body_timeout{30};        // longest pause within a request body
  std::chrono::seconds write_timeout{30};       // longest time to hand a reply to the client
  size_t max_connections = 10000;               // further connections are closed at once
  RequestObserver on_request;                   // see above; may be empty
};

// Live figures of a running server (relaxed atomics; each is exact on its own).
struct ServerStats {
  std::atomic<int64_t> open_connections{0};
  std::atomic<int64_t> requests_in_flight{0};     // read completely, not yet answered
  std::atomic<int64_t> worker_queue_length{0};    // handler jobs waiting for their turn to run
  std::atomic<int64_t> connections_refused{0};    // closed at once because of max_connections
};

// CORS answers: the headers added to every reply, and the preflight answer.
void AddCorsHeaders(Response& res);
// True when req is a preflight (OPTIONS with a requested method or headers); fills res.
bool AnswerPreflight(const Request& req, Response& res);

class Server {
 public:
  // router must outlive the server.
  Server(const Router& router, ServerOptions opts);
  ~Server();  // stops at once if still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on host:port (0 = any free port). False with the cause in *error.
  bool Listen(const std::string& host, int port, std::string* error = nullptr);
  int port() const { return port_; }

  // Starts the I/O and worker threads; returns at once.
  void Start();
  // Blocks until SIGINT or SIGTERM arrives, or RequestStop() is called.
  void WaitForStopRequest();
  void RequestStop();

  // Graceful stop: stops accepting, closes idle connections, lets running requests finish and
  // answer (their connections then close) for up to grace, then closes what is left and joins
  // every thread. True when every handler finished in time; false when some still run (the server
  // object then stays allocated for them and the process should end soon). Idempotent.
  bool Stop(std::chrono::milliseconds grace = std::chrono::seconds(30));

  const ServerStats& stats() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace http

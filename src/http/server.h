#pragma once
// The HTTP server: the route table (exact paths, every method), the CORS filter, the server name
// header, body limits and the logging net for handler exceptions.
//
// Serving model: I/O threads run every connection event-driven (one session per connection:
// read a request -> run its handler -> write the reply -> read the next), each thread a small
// group of connections. A route whose handler has proven quick runs on its connection's I/O
// thread; the others (new routes, and those slow lately) run on a fixed pool of worker threads,
// since they block on MySQL and Redis for longer; a bounded number run at once
// (ServerOptions::active_handlers) and the rest wait their turn, unless those running are slow.
// There are as many I/O threads as handlers run at once, so quick handlers blocking on MySQL and
// Redis keep the database as busy as the workers would. Pipelined requests are answered in order,
// one at a time per connection. Preflights and unknown paths are answered on the I/O thread
// without a worker.
//
// Operations hooks:
//  - ServerOptions::on_request is called once per answered request (on the thread that finished
//    it) with the route path as bound ("" for a path that is not bound: 404, preflights of unknown
//    paths, and transport answers such as 400, 413 and 431), the HTTP status and the seconds from
//    the end of the request head to the reply handed to the socket. It must be cheap and must not
//    throw.
//  - Server::stats() gives live gauges and counters, readable from any thread.
//
// The parts, each with its thread rules in its header: router.h (the route table), cors.h (the
// CORS policy), worker_pool.h (the handler threads), session.h (one connection's request loop),
// wire.h (request decoding, reply heads and the direct send), listener.h (listening, accepting,
// signals, the deadline sweep, memory trimming and the graceful stop).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/cors.h"
#include "http/message.h"
#include "http/router.h"

namespace http {

class Listener;

using RequestObserver = std::function<void(const std::string& route, int status, double seconds)>;

struct ServerOptions {
  std::string server_name;                      // AppName + HTTPPort; no Server header when empty
  size_t max_body_bytes = 32u * 1024 * 1024;    // larger bodies get HTTP 413
  size_t max_head_bytes = 64u * 1024;           // larger request heads get HTTP 431
  int threads = 32;                             // handler (worker) threads
  int active_handlers = 0;                      // handlers run at once; 0 = two per usable core plus two
  std::chrono::milliseconds slow_handler{20};   // a handler running longer stops counting as active
  int io_threads = 0;                           // threads running the connections; 0 = one per
                                                // handler run at once, at most 64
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

 private:
  std::unique_ptr<Listener> impl_;
  int port_ = 0;
};

}  // namespace http

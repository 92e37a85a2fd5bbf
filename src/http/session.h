#pragma once
// The connections of one server, one session each: read a request -> hand it to the worker pool
// -> write the reply -> read the next. Pipelined requests are answered in order, one at a time.
// Preflights and unknown paths are answered on the I/O thread without a worker. Every error on
// a connection ends in the session's Close(); nothing throws through the loop.
//
// Threads and ownership:
//  - A session owns its socket, buffer, parser, request, reply and reply head. One thread at a
//    time touches them: the connection's I/O thread, except while the handler runs on a worker
//    (from the hand-over to the worker until the reply has left or been handed back to the I/O
//    thread). The deadline is an atomic that the sweep reads from another thread; the sweep and a
//    stop act on the session only through tasks posted to its I/O thread.
//  - Sessions holds what every session of one server shares: the settings (fixed once built),
//    the registry of live sessions (under its mutex), the figures (atomics), the stop flag
//    (atomic) and the worker pool (set once by Start, before the first connection). The listener
//    owns it and keeps it alive as long as any session can run.
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>

#include "http/router.h"
#include "http/server.h"
#include "http/wire.h"
#include "http/worker_pool.h"

namespace http {

class Sessions {
 public:
  // router, opts and stats must outlive every session.
  Sessions(const Router& router, const ServerOptions& opts, ServerStats& stats);
  ~Sessions();
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // Before the first Open: the pool that runs the handlers.
  void SetWorkers(WorkerPool* workers) { workers_ = workers; }

  // On the socket's I/O thread: a session for a connection just accepted.
  void Open(boost::asio::ip::tcp::socket socket);

  // From now on every reply closes its connection and no new request is read. Any thread.
  void BeginStop() { stopping_.store(true); }
  bool stopping() const { return stopping_.load(); }

  // Cancels the operations past their deadline (the sweep; any thread).
  void ExpireLate();
  // Connections waiting for their next request close now; those in the middle of a request close
  // after answering it. Any thread.
  void CloseIdle();

 private:
  class Session;

  void Register(Session* s, std::weak_ptr<Session> w);
  void Unregister(Session* s);

  const Router& router_;
  const ServerOptions& opts_;
  ServerStats& stats_;
  const HeadDefaults head_;
  WorkerPool* workers_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::unordered_map<Session*, std::weak_ptr<Session>> live_;  // under mu_
};

}  // namespace http

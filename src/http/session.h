#pragma once
// The connections of one server, one session each: read a request -> run its handler -> write the
// reply -> read the next. Pipelined requests are answered in order, one at a time. Preflights and
// unknown paths are answered on the I/O thread without a worker. Every error on a connection ends
// in the session's Close(); nothing throws through the loop.
//
// Where a handler runs: a route whose handler has proven quick runs on the connection's own I/O
// thread, which then serves its other connections once the reply has left (every I/O thread serves
// a small group of connections, so the wait is short); the hand-over to a worker and its wake-up
// cost a thread switch and a cross-core wake per request, where the handler's own waits are for
// MySQL and Redis. Any other route (new, or slow lately: an export, a login's password check, a
// wait for a lock) runs on the worker pool. See HandlerTimes.
//
// Threads and ownership:
//  - A session owns its socket, buffer, parser, request, reply and reply head. One thread at a
//    time touches them: the connection's I/O thread, except while the handler runs on a worker
//    (from the hand-over to the worker until the reply has left or been handed back to the I/O
//    thread). The deadline is an atomic that the sweep reads from another thread; the sweep and a
//    stop act on the session only through tasks posted to its I/O thread.
//  - A handler run on the I/O thread holds that thread until it returns; Sessions counts such
//    runs (inline_running) so that a stop can tell whether its I/O threads can be joined.
//  - Sessions holds what every session of one server shares: the settings (fixed once built),
//    the registry of live sessions (under its mutex), the figures (atomics), the stop flag
//    (atomic) and the worker pool (set once by Start, before the first connection). The listener
//    owns it and keeps it alive as long as any session can run.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>

#include "http/router.h"
#include "http/server.h"
#include "http/wire.h"
#include "http/worker_pool.h"

namespace http {

// How long each route's handler takes lately, to decide where its next request runs. A route runs
// on the I/O thread once it has run `kTrial` times and its running mean (each run weighing 1/8)
// is below the quick bound; a single run longer than the bound sends it back to the workers at
// once, and it returns only when quick runs have brought the mean down again. Built once from the
// router before the first connection; then read and updated from any thread (relaxed atomics: a
// lost update only delays the decision by a run).
//
// A run's time is known only when it ends, so a stall of what the handler waits for (MySQL not
// answering) would keep a quick route on the I/O threads and hold one thread after another. So the
// runs on I/O threads are also watched while they last: when some are running and none has ended
// for longer than the bound, the route's next requests go to the workers (whose admission bounds
// them) until one ends.
class HandlerTimes {
 public:
  static constexpr int kTrial = 8;

  // Every handler of router; quick = the bound of a handler fit to run on an I/O thread.
  HandlerTimes(const Router& router, std::chrono::nanoseconds quick);
  // Whether h's next request runs on the I/O thread (false for a handler not in the router).
  bool Quick(const Handler* h) const;
  void Ran(const Handler* h, std::chrono::nanoseconds took);
  // Around a run of h on an I/O thread.
  void InlineStarted(const Handler* h);
  void InlineEnded(const Handler* h);

 private:
  struct Times {
    std::atomic<int64_t> mean_ns{0};
    std::atomic<int> runs{0};
    std::atomic<int> inline_running{0};
    // When a run on an I/O thread last ended (or the first of the running ones started), steady
    // clock nanoseconds.
    std::atomic<int64_t> inline_progress_ns{0};
  };
  Times* Find(const Handler* h) const;

  const int64_t quick_ns_;
  std::unordered_map<const Handler*, std::unique_ptr<Times>> times_;
};

class Sessions {
 public:
  // router, opts and stats must outlive every session.
  Sessions(const Router& router, const ServerOptions& opts, ServerStats& stats);
  ~Sessions();
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // Before the first Open: the pool that runs the handlers that are not quick; the routes are
  // bound by now.
  void SetWorkers(WorkerPool* workers);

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

  // Handlers running on an I/O thread right now (any thread).
  int inline_running() const { return inline_running_.load(); }

 private:
  class Session;

  void Register(Session* s, std::weak_ptr<Session> w);
  void Unregister(Session* s);

  const Router& router_;
  const ServerOptions& opts_;
  ServerStats& stats_;
  const HeadDefaults head_;
  WorkerPool* workers_ = nullptr;
  std::unique_ptr<HandlerTimes> times_;  // set with the workers
  std::atomic<int> inline_running_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::unordered_map<Session*, std::weak_ptr<Session>> live_;  // under mu_
};

}  // namespace http

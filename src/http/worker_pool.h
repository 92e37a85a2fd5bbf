#pragma once
// Handler threads: a fixed pool that runs jobs in the order posted, a few at once.
//
// At most `active` jobs run at once; further jobs wait in a queue (the server bounds it: each
// connection has at most one request at a time in the server). Beyond the MySQL pool's
// connections, more handlers at once only add contention, in these threads and in MariaDB's,
// which then serves every statement more slowly; below them, handlers that wait for MySQL leave
// connections idle (measured: 6 on 2 cores gave 0.56x the plain client at 32 connections, the
// pool's 64 0.86x; the server decides the number, see core::ActiveHandlers). A job that has run for longer than `slow` (an export, a large
// read, a login waiting for its password check) stops counting, so slow handlers hold the others
// back for no longer than that; the threads themselves stay bounded by n. A job goes straight to
// the worker that went idle last (its caches are the warmest), which is woken alone.
//
// Threads: Post, Unlimit and Stop may be called from any thread (the server posts from its I/O
// threads and, for a stop, from the thread that stops it). Jobs run on the pool's own threads; a
// watcher thread applies the slow rule while jobs wait. All scheduling state is under one mutex;
// a worker sleeps on its own futex word, outside it. queue_length is the server's gauge of
// waiting jobs, updated with relaxed stores.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace http {

// One thread's wake-up: Park sleeps until Unpark (a wake-up sent before it is kept). One futex
// call on each side, without the spinning and yielding of std::binary_semaphore.
class Parker {
 public:
  void Park();
  void Unpark();

 private:
  std::atomic<int> permit_{0};
};

class WorkerPool {
 public:
  using Clock = std::chrono::steady_clock;

  // n threads (at least one), of which `active` (clamped to 1..n) run jobs at once.
  WorkerPool(int n, int active, Clock::duration slow, std::atomic<int64_t>& queue_length);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> job);

  // From now on jobs run as soon as a thread is free, however many run already: the server
  // stops, and what has been accepted should be answered within the grace period.
  void Unlimit();

  // Lets the queued jobs run, then ends the threads. False when some were still busy at deadline
  // (they are then left to finish on their own and the pool must not be destroyed).
  bool Stop(Clock::time_point deadline);

 private:
  struct Worker {
    std::thread thread;
    Parker wake;
    std::function<void()> job;  // handed over by Post while the worker sleeps
    // Under mu_: whether the running job counts against active_, and since when it runs.
    bool counted = false;
    Clock::time_point started;
  };

  // Under mu_.
  void Hand(Worker& w, std::function<void()> job);
  std::function<void()> TakeQueued();
  void StartQueued();

  void Loop(Worker& w);
  void Watch();

  std::atomic<int64_t>& queue_length_;
  std::mutex mu_;
  std::condition_variable done_cv_;
  std::condition_variable watch_cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<Worker*> idle_;  // sleeping workers; the last one went idle last
  std::vector<Worker> workers_;
  std::thread watcher_;
  const int active_;
  const Clock::duration slow_;
  int counted_ = 0;  // running jobs that count against active_
  int live_ = 0;
  bool stop_ = false;
  bool unlimited_ = false;
  bool watcher_parked_ = false;
};

}  // namespace http

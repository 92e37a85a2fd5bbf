#pragma once
// The running server: the I/O threads, the listening socket and its accept loop, the worker
// pool, the deadline sweep, memory trimming, the signals that ask for a stop and the graceful
// stop itself. Server is its public face.
//
// Threads: Listen, Start, WaitForStopRequest and Stop are called by the thread that owns the
// server (Stop and the destructor after WaitForStopRequest has returned, or instead of it);
// RequestStop and stats() from any thread. Accepting, the trim and sweep timers and the signal
// wait run on the first I/O thread, which alone touches the acceptor and the timers; the stop
// reaches them by posting to it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/router.h"
#include "http/server.h"
#include "http/session.h"
#include "http/worker_pool.h"

namespace http {

class Listener {
 public:
  Listener(const Router& router, ServerOptions opts);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // See Server.
  bool Listen(const std::string& host, int port, std::string* error, int* bound);
  void Start();
  void WaitForStopRequest();
  void RequestStop();
  bool Stop(std::chrono::milliseconds grace);
  const ServerStats& stats() const { return stats_; }

 private:
  using Clock = std::chrono::steady_clock;
  using tcp = boost::asio::ip::tcp;

  static std::vector<std::unique_ptr<boost::asio::io_context>> MakeContexts(int n);
  // Handlers run at once on the workers, and the number of I/O threads.
  static int ActiveHandlers(const ServerOptions& opts);
  static int IoThreads(const ServerOptions& opts);

  void ArmSignals();
  void Accept();
  void OnAccept(boost::system::error_code ec, tcp::socket socket);
  void ArmTrim();
  void ArmSweep();

  // The session side is declared before the I/O contexts: sessions still queued in them when they
  // are destroyed use the options, the figures and the registry.
  const ServerOptions opts_;
  ServerStats stats_;
  Sessions sessions_;
  // One I/O context per I/O thread, each run by that thread alone; connections are dealt out
  // in turn to all but the first (the acceptor's), unless it is the only one. A connection's
  // operations and timers then never wake another I/O thread.
  std::vector<std::unique_ptr<boost::asio::io_context>> iocs_;
  size_t next_ioc_ = 0;
  tcp::acceptor acceptor_;
  boost::asio::steady_timer accept_retry_;
  std::unique_ptr<WorkerPool> workers_;

  std::vector<std::thread> io_threads_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::unique_ptr<boost::asio::signal_set> signals_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_requested_ = false;
  bool started_ = false;
  bool stopped_ = false;
  bool clean_ = true;
  Clock::time_point last_refusal_log_{};
  boost::asio::steady_timer trim_timer_;
  // Looks for operations past their deadline; it keeps running through a stop.
  boost::asio::steady_timer sweep_timer_;
  int64_t connections_peak_ = 0;  // most connections open at once since the last trim
  int64_t refusals_unlogged_ = 0;
};

}  // namespace http

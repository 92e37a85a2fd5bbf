#include "http/listener.h"

#include <malloc.h>

#include <algorithm>
#include <csignal>

#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>

#include "logs/println.h"
#include "util/work_gate.h"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;

Listener::Listener(const Router& router, ServerOptions opts)
    : opts_(std::move(opts)),
      sessions_(router, opts_, stats_),
      iocs_(MakeContexts(IoThreads(opts_) > 1 ? IoThreads(opts_) + 1 : 1)),
      acceptor_(*iocs_[0]),
      accept_retry_(*iocs_[0]),
      trim_timer_(*iocs_[0]),
      sweep_timer_(*iocs_[0]) {}

std::vector<std::unique_ptr<asio::io_context>> Listener::MakeContexts(int n) {
  std::vector<std::unique_ptr<asio::io_context>> out;
  for (int i = 0; i < n; ++i) out.push_back(std::make_unique<asio::io_context>(1));
  return out;
}

int Listener::ActiveHandlers(const ServerOptions& opts) {
  return opts.active_handlers > 0 ? opts.active_handlers : 2 * util::UsableCores() + 2;
}

// Quick handlers block their I/O thread on MySQL and Redis: as many threads as handlers may run
// at once keep as many statements under way. Idle ones cost nothing but their stacks.
int Listener::IoThreads(const ServerOptions& opts) {
  if (opts.io_threads > 0) return opts.io_threads;
  return std::clamp(ActiveHandlers(opts), 1, 64);
}

namespace {

bool Fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

}  // namespace

bool Listener::Listen(const std::string& host, int port, std::string* error, int* bound) {
  beast::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (ec) return Fail(error, "bad address " + host + ": " + ec.message());
  const tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(error, "cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message());
  *bound = acceptor_.local_endpoint().port();
  return true;
}

void Listener::Start() {
  if (started_) return;
  started_ = true;
  const int threads = std::max(1, opts_.threads);
  workers_ = std::make_unique<WorkerPool>(threads, ActiveHandlers(opts_), opts_.slow_handler, stats_.worker_queue_length);
  sessions_.SetWorkers(workers_.get());
  // Keeps the I/O threads running while every connection waits for a worker and nothing else
  // is pending (after the acceptor has closed, during a stop).
  for (auto& ioc : iocs_) work_.emplace_back(ioc->get_executor());
  asio::post(acceptor_.get_executor(), [this] { Accept(); });
  ArmTrim();
  ArmSweep();
  for (auto& ioc : iocs_) io_threads_.emplace_back([c = ioc.get()] { c->run(); });
}

void Listener::WaitForStopRequest() {
  signals_ = std::make_unique<asio::signal_set>(*iocs_[0], SIGINT, SIGTERM);
  ArmSignals();
  std::unique_lock<std::mutex> lk(stop_mu_);
  stop_cv_.wait(lk, [this] { return stop_requested_; });
}

// Every SIGINT or SIGTERM asks for the stop; later ones are caught and change nothing, since the
// run script's Ctrl-C delivers both an interrupt and a terminate.
void Listener::ArmSignals() {
  signals_->async_wait([this](const beast::error_code& ec, int) {
    if (ec) return;
    RequestStop();
    ArmSignals();
  });
}

void Listener::RequestStop() {
  std::lock_guard<std::mutex> lk(stop_mu_);
  stop_requested_ = true;
  stop_cv_.notify_all();
}

bool Listener::Stop(std::chrono::milliseconds grace) {
  if (stopped_) return clean_;
  stopped_ = true;
  const auto deadline = Clock::now() + grace;
  sessions_.BeginStop();
  if (workers_) workers_->Unlimit();
  if (started_) {
    asio::post(acceptor_.get_executor(), [this] {
      beast::error_code ec;
      acceptor_.close(ec);
      accept_retry_.cancel();
      trim_timer_.cancel();
    });
    sessions_.CloseIdle();
    while (stats_.open_connections.load() > 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } else {
    beast::error_code ec;
    acceptor_.close(ec);
  }
  // A quick handler still running on an I/O thread holds it: wait for it within the grace period;
  // past that the I/O threads are left to finish on their own, like busy workers.
  while (sessions_.inline_running() > 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool io_done = sessions_.inline_running() == 0;
  work_.clear();
  for (auto& ioc : iocs_) ioc->stop();
  for (auto& t : io_threads_) {
    if (io_done) t.join();
    else t.detach();
  }
  io_threads_.clear();
  bool clean = io_done;
  if (workers_) {
    const bool workers_done = workers_->Stop(std::max(deadline, Clock::now() + std::chrono::milliseconds(100)));
    if (!workers_done) (void)workers_.release();  // its threads still run: it must outlive them
    clean = clean && workers_done;
  }
  clean_ = clean;
  return clean;
}

// Thousands of connections leave their buffers' memory free but held by the allocator once they
// close. Every second: when the connections open have fallen below half of their peak since
// the last look (and the peak was large), the free memory goes back to the system.
void Listener::ArmTrim() {
  trim_timer_.expires_after(std::chrono::seconds(1));
  trim_timer_.async_wait([this](beast::error_code ec) {
    if (ec || sessions_.stopping()) return;
    const int64_t open = stats_.open_connections.load(std::memory_order_relaxed);
    if (connections_peak_ >= 256 && open < connections_peak_ / 2) {
      malloc_trim(0);
      connections_peak_ = open;
    }
    ArmTrim();
  });
}

// Deadlines are checked a few times within the shortest timeout, and at least once a second.
void Listener::ArmSweep() {
  const auto shortest = std::min({opts_.idle_timeout, opts_.head_timeout, opts_.body_timeout, opts_.write_timeout});
  const auto period = std::clamp<Clock::duration>(shortest / 4, std::chrono::milliseconds(50), std::chrono::seconds(1));
  sweep_timer_.expires_after(period);
  sweep_timer_.async_wait([this](beast::error_code ec) {
    if (ec) return;
    sessions_.ExpireLate();
    ArmSweep();
  });
}

void Listener::Accept() {
  // With more than one, the first I/O thread keeps to accepting, the timers and the signals, so a
  // handler running on a connection's thread never delays them.
  const size_t groups = iocs_.size() > 1 ? iocs_.size() - 1 : 1;
  asio::io_context& ioc = *iocs_[iocs_.size() - groups + next_ioc_++ % groups];
  acceptor_.async_accept(ioc.get_executor(),
                         [this](beast::error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void Listener::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (!acceptor_.is_open() || sessions_.stopping()) return;
  if (ec) {
    // Out of descriptors or a similar passing fault: try again shortly instead of spinning.
    accept_retry_.expires_after(std::chrono::milliseconds(50));
    accept_retry_.async_wait([this](beast::error_code wec) {
      if (!wec) Accept();
    });
    return;
  }
  if (stats_.open_connections.load(std::memory_order_relaxed) >= static_cast<int64_t>(opts_.max_connections)) {
    const int64_t total = stats_.connections_refused.fetch_add(1, std::memory_order_relaxed) + 1;
    beast::error_code cec;
    socket.close(cec);
    ++refusals_unlogged_;
    const auto now = Clock::now();
    if (now - last_refusal_log_ >= std::chrono::seconds(1)) {
      logs::Println("http connections at the limit of", opts_.max_connections, "refused:", refusals_unlogged_,
                    "total:", total);
      refusals_unlogged_ = 0;
      last_refusal_log_ = now;
    }
  } else {
    beast::error_code oec;
    socket.set_option(tcp::no_delay(true), oec);
    sessions_.Open(std::move(socket));
    connections_peak_ = std::max(connections_peak_, stats_.open_connections.load(std::memory_order_relaxed));
  }
  Accept();
}

}  // namespace http

#include "http/server.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <linux/futex.h>
#include <malloc.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "logs/println.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kAllowMethods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
const std::vector<std::string> kAllowHeaders = {"Origin", "Authorization", "Access-Control-Allow-Origin",
                                                "Access-Control-Allow-Headers", "Content-Type"};
const std::vector<std::string> kExposeHeaders = {"Content-Length", "Access-Control-Allow-Origin",
                                                 "Access-Control-Allow-Headers", "Content-Type"};

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

const std::string kAllowMethodsText = Join(kAllowMethods);
const std::string kAllowHeadersText = Join(kAllowHeaders);
const std::string kExposeHeadersText = Join(kExposeHeaders);

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualNoCase(s.substr(0, prefix.size()), prefix);
}

// One thread's wake-up: Park sleeps until Unpark (a wake-up sent before it is kept). One futex
// call on each side, without the spinning and yielding of std::binary_semaphore.
class Parker {
 public:
  void Park() {
    while (permit_.exchange(0, std::memory_order_acquire) == 0)
      ::syscall(SYS_futex, &permit_, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  }
  void Unpark() {
    if (permit_.exchange(1, std::memory_order_release) == 0)
      ::syscall(SYS_futex, &permit_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

 private:
  std::atomic<int> permit_{0};
};

// Handler threads. At most `active` handlers run at once; further jobs wait in a queue that the
// connections bound (each connection has at most one request at a time in the server). Beyond a
// few per core, more handlers at once only add contention, in these threads and in MariaDB's,
// which then serves every statement more slowly. A handler that has run for longer than `slow`
// (an export, a large read, a login waiting for its password check) stops counting, so slow
// handlers hold the others back for no longer than that; the threads themselves stay bounded by
// n. A job goes straight to the worker that went idle last (its caches are the warmest), which is
// woken alone.
class WorkerPool {
 public:
  WorkerPool(int n, int active, Clock::duration slow, std::atomic<int64_t>& queue_length)
      : queue_length_(queue_length), workers_(n), active_(std::clamp(active, 1, n)), slow_(slow) {
    live_ = n;
    for (auto& w : workers_) w.thread = std::thread([this, &w] { Loop(w); });
    watcher_ = std::thread([this] { Watch(); });
  }

  void Post(std::function<void()> job) {
    std::unique_lock<std::mutex> lk(mu_);
    if ((counted_ < active_ || unlimited_) && !idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      Hand(*w, std::move(job));
      lk.unlock();
      w->wake.Unpark();
      return;
    }
    queue_.push_back(std::move(job));
    queue_length_.fetch_add(1, std::memory_order_relaxed);
    if (watcher_parked_) {
      watcher_parked_ = false;
      lk.unlock();
      watch_cv_.notify_one();
    }
  }

  // From now on jobs run as soon as a thread is free, however many run already: the server
  // stops, and what has been accepted should be answered within the grace period.
  void Unlimit() {
    std::lock_guard<std::mutex> lk(mu_);
    unlimited_ = true;
    StartQueued();
  }

  // Lets the queued jobs run, then ends the threads. False when some were still busy at deadline
  // (they are then left to finish on their own and the pool must not be destroyed).
  bool Stop(Clock::time_point deadline) {
    Unlimit();
    std::unique_lock<std::mutex> lk(mu_);
    stop_ = true;
    for (Worker* w : idle_) w->wake.Unpark();  // woken without a job: the worker ends
    idle_.clear();
    watch_cv_.notify_all();
    const bool done = done_cv_.wait_until(lk, deadline, [this] { return live_ == 0; });
    lk.unlock();
    watcher_.join();
    for (auto& w : workers_) {
      if (done) w.thread.join();
      else w.thread.detach();
    }
    return done;
  }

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
  void Hand(Worker& w, std::function<void()> job) {
    w.job = std::move(job);
    w.counted = true;
    w.started = Clock::now();
    ++counted_;
  }
  std::function<void()> TakeQueued() {
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    queue_length_.fetch_sub(1, std::memory_order_relaxed);
    return job;
  }
  // Queued jobs go to idle workers while there is room for them.
  void StartQueued() {
    while (!queue_.empty() && (counted_ < active_ || unlimited_) && !idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      Hand(*w, TakeQueued());
      w->wake.Unpark();
    }
  }

  void Loop(Worker& w) {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (!queue_.empty() && (counted_ < active_ || unlimited_)) {
        Hand(w, TakeQueued());
      } else if (stop_) {
        break;
      } else {
        idle_.push_back(&w);
        lk.unlock();
        w.wake.Park();
        if (!w.job) {  // the pool stops
          lk.lock();
          break;
        }
      }
      if (lk.owns_lock()) lk.unlock();
      std::function<void()> job = std::move(w.job);
      w.job = nullptr;
      job();
      job = nullptr;
      lk.lock();
      if (w.counted) {
        w.counted = false;
        --counted_;
      }
    }
    --live_;
    done_cv_.notify_all();
  }

  // While jobs wait: every half of `slow`, handlers running for longer than `slow` stop counting,
  // and waiting jobs take the room they leave.
  void Watch() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        watcher_parked_ = true;
        watch_cv_.wait(lk, [this] { return !watcher_parked_ || stop_; });
        continue;
      }
      watch_cv_.wait_for(lk, slow_ / 2, [this] { return stop_; });
      const Clock::time_point now = Clock::now();
      for (Worker& w : workers_)
        if (w.counted && now - w.started >= slow_) {
          w.counted = false;
          --counted_;
        }
      StartQueued();
    }
  }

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

class Session;

}  // namespace

void Router::Bind(const std::string& path, Handler h) {
  if (!routes_.count(path)) order_.push_back(path);
  routes_[path] = std::move(h);
}

void Router::BindPrefix(const std::string& prefix, Handler h) {
  if (!prefixes_.count(prefix) && !routes_.count(prefix)) order_.push_back(prefix);
  prefixes_[prefix] = std::move(h);
}

const std::pair<const std::string, Handler>* Router::Match(const std::string& path) const {
  if (const auto it = routes_.find(path); it != routes_.end()) return &*it;
  // Longest prefix first: the map orders a prefix before the longer ones that extend it.
  for (auto it = prefixes_.rbegin(); it != prefixes_.rend(); ++it)
    if (path.compare(0, it->first.size(), it->first) == 0) return &*it;
  return nullptr;
}

const Handler* Router::Find(const std::string& path) const {
  const auto* m = Match(path);
  return m ? &m->second : nullptr;
}

const std::string* Router::BoundPath(const std::string& path) const {
  const auto* m = Match(path);
  return m ? &m->first : nullptr;
}

void AddCorsHeaders(Response& res) {
  res.set_header("Access-Control-Allow-Origin", "*");
  res.set_header("Access-Control-Allow-Credentials", "true");
  res.set_header("Access-Control-Allow-Methods", kAllowMethodsText);
  res.set_header("Access-Control-Allow-Headers", kAllowHeadersText);
  res.set_header("Access-Control-Expose-Headers", kExposeHeadersText);
}

bool AnswerPreflight(const Request& req, Response& res) {
  if (req.method != "OPTIONS") return false;
  const std::string method = req.get_header_value("Access-Control-Request-Method");
  const std::string headers = req.get_header_value("Access-Control-Request-Headers");
  if (method.empty() && headers.empty()) return false;

  if (std::find(kAllowMethods.begin(), kAllowMethods.end(), method) != kAllowMethods.end())
    res.set_header("Access-Control-Allow-Methods", kAllowMethodsText);
  std::vector<std::string> granted;
  size_t pos = 0;
  while (pos <= headers.size() && !headers.empty()) {
    size_t end = headers.find(',', pos);
    if (end == std::string::npos) end = headers.size();
    const std::string h = Trim(headers.substr(pos, end - pos));
    for (const auto& allowed : kAllowHeaders)
      if (EqualNoCase(h, allowed)) {
        granted.push_back(h);
        break;
      }
    pos = end + 1;
  }
  res.set_header("Access-Control-Allow-Credentials", "true");
  res.set_header("Access-Control-Allow-Origin", "*");
  if (!granted.empty()) res.set_header("Access-Control-Allow-Headers", Join(granted));
  res.status = 200;
  return true;
}

class Server::Impl {
 public:
  Impl(const Router& router, ServerOptions opts)
      : router_(router),
        opts_(std::move(opts)),
        iocs_(MakeContexts(std::max(1, opts_.io_threads))),
        acceptor_(*iocs_[0]),
        accept_retry_(*iocs_[0]),
        keep_alive_text_("timeout=" + std::to_string(opts_.idle_timeout.count())) {
    Response common;
    if (!opts_.server_name.empty()) common.set_header("Server", opts_.server_name);
    AddCorsHeaders(common);
    for (auto& [name, value] : common.headers) common_headers_.emplace_back(name, value);
  }

  bool Listen(const std::string& host, int port, std::string* error, int* bound) {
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

  void Start() {
    if (started_) return;
    started_ = true;
    const int threads = std::max(1, opts_.threads);
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const int active = opts_.active_handlers > 0 ? opts_.active_handlers : 2 * cores + 2;
    workers_ = std::make_unique<WorkerPool>(threads, active, opts_.slow_handler, stats_.worker_queue_length);
    // Keeps the I/O threads running while every connection waits for a worker and nothing else
    // is pending (after the acceptor has closed, during a stop).
    for (auto& ioc : iocs_) work_.emplace_back(ioc->get_executor());
    asio::post(acceptor_.get_executor(), [this] { Accept(); });
    ArmTrim();
    ArmSweep();
    for (auto& ioc : iocs_) io_threads_.emplace_back([c = ioc.get()] { c->run(); });
  }

  void WaitForStopRequest() {
    signals_ = std::make_unique<asio::signal_set>(*iocs_[0], SIGINT, SIGTERM);
    ArmSignals();
    std::unique_lock<std::mutex> lk(stop_mu_);
    stop_cv_.wait(lk, [this] { return stop_requested_; });
  }

  // Every SIGINT or SIGTERM asks for the stop; later ones are caught and change nothing, since the
  // run script's Ctrl-C delivers both an interrupt and a terminate.
  void ArmSignals() {
    signals_->async_wait([this](const beast::error_code& ec, int) {
      if (ec) return;
      RequestStop();
      ArmSignals();
    });
  }

  void RequestStop() {
    std::lock_guard<std::mutex> lk(stop_mu_);
    stop_requested_ = true;
    stop_cv_.notify_all();
  }

  bool Stop(std::chrono::milliseconds grace) {
    if (stopped_) return clean_;
    stopped_ = true;
    const auto deadline = Clock::now() + grace;
    stopping_.store(true);
    if (workers_) workers_->Unlimit();
    if (started_) {
      asio::post(acceptor_.get_executor(), [this] {
        beast::error_code ec;
        acceptor_.close(ec);
        accept_retry_.cancel();
        trim_timer_.cancel();
      });
      CloseIdleSessions();
      while (stats_.open_connections.load() > 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      beast::error_code ec;
      acceptor_.close(ec);
    }
    work_.clear();
    for (auto& ioc : iocs_) ioc->stop();
    for (auto& t : io_threads_) t.join();
    io_threads_.clear();
    bool clean = true;
    if (workers_) {
      clean = workers_->Stop(std::max(deadline, Clock::now() + std::chrono::milliseconds(100)));
      if (!clean) (void)workers_.release();  // its threads still run: it must outlive them
    }
    clean_ = clean;
    return clean;
  }

  // Session side. The registry and the figures are declared before the I/O context: sessions
  // still queued in it when it is destroyed use them.
  const Router& router_;
  const ServerOptions opts_;
  ServerStats stats_;
  std::mutex sessions_mu_;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions_;
  // One I/O context per I/O thread, each run by that thread alone; connections are dealt out
  // in turn. A connection's operations and timers then never wake another I/O thread.
  std::vector<std::unique_ptr<asio::io_context>> iocs_;
  size_t next_ioc_ = 0;
  tcp::acceptor acceptor_;
  asio::steady_timer accept_retry_;
  std::unique_ptr<WorkerPool> workers_;
  std::atomic<bool> stopping_{false};
  const std::string keep_alive_text_;
  // Server and CORS headers, the same for every routed reply (in the order they were added).
  std::vector<std::pair<std::string, std::string>> common_headers_;

  void Register(Session* s, std::weak_ptr<Session> w) {
    std::lock_guard<std::mutex> lk(sessions_mu_);
    sessions_.emplace(s, std::move(w));
  }
  void Unregister(Session* s) {
    std::lock_guard<std::mutex> lk(sessions_mu_);
    sessions_.erase(s);
  }

 private:
  static std::vector<std::unique_ptr<asio::io_context>> MakeContexts(int n) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (int i = 0; i < n; ++i) out.push_back(std::make_unique<asio::io_context>(1));
    return out;
  }

  static bool Fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
  }

  void Accept();
  void OnAccept(beast::error_code ec, tcp::socket socket);
  void ArmTrim();
  void ArmSweep();
  void Sweep();
  void CloseIdleSessions();

  std::vector<std::thread> io_threads_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::unique_ptr<asio::signal_set> signals_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_requested_ = false;
  bool started_ = false;
  bool stopped_ = false;
  bool clean_ = true;
  Clock::time_point last_refusal_log_{};
  asio::steady_timer trim_timer_{*iocs_[0]};
  // Looks for operations past their deadline; it keeps running through a stop.
  asio::steady_timer sweep_timer_{*iocs_[0]};
  int64_t connections_peak_ = 0;  // most connections open at once since the last trim
  int64_t refusals_unlogged_ = 0;
};

namespace {

const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& srv, tcp::socket&& socket) : srv_(srv), socket_(std::move(socket)) {
    srv_.stats_.open_connections.fetch_add(1, std::memory_order_relaxed);
  }
  ~Session() {
    srv_.Unregister(this);
    srv_.stats_.open_connections.fetch_sub(1, std::memory_order_relaxed);
  }

  void Run() {
    srv_.Register(this, weak_from_this());
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->WaitForRequest(); });
  }

  // Whether the operation under way has outlived its deadline (read by the sweep, any thread).
  bool Late(int64_t now) const {
    const int64_t d = deadline_.load(std::memory_order_relaxed);
    return d != 0 && d <= now;
  }

  // Cancels, on this connection's I/O thread, the operation that outlived its deadline; its
  // handler then closes the connection. An operation that finished meanwhile has set a new
  // deadline, or none, and is left alone.
  void PostExpire() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      std::lock_guard<std::mutex> lk(self->op_mu_);
      if (!self->Late(Clock::now().time_since_epoch().count())) return;
      self->deadline_.store(0, std::memory_order_relaxed);
      beast::error_code ec;
      self->socket_.cancel(ec);
    });
  }

  // A connection waiting for its next request closes now; one in the
  // middle of a request closes after answering it.
  void PostStop() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      std::lock_guard<std::mutex> lk(self->op_mu_);
      beast::error_code ec;
      if (self->waiting_.load()) self->socket_.cancel(ec);
    });
  }

 private:
  // Waits (up to the idle timeout) for the first byte of the next request.
  void WaitForRequest() {
    if (srv_.stopping_.load()) return Close();
    if (buffer_.size() > 0) return ReadHead();
    waiting_ = true;
    ExpiresAfter(srv_.opts_.idle_timeout);
    socket_.async_read_some(buffer_.prepare(2048), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->waiting_ = false;
      if (ec) return self->Close();
      self->buffer_.commit(n);
      self->ReadHead(true);
    });
  }

  // parse_here: on the I/O thread, with bytes just read. A request usually arrives whole in one
  // read; its head (and then its body) is parsed here, which spares the extra turn through the
  // I/O loop of an asynchronous read that completes at once. Anything short of a whole head goes
  // on with the asynchronous read, which takes up what was parsed.
  void ReadHead(bool parse_here = false) {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.opts_.max_head_bytes));
    parser_->body_limit(srv_.opts_.max_body_bytes);
    ExpiresAfter(srv_.opts_.head_timeout);
    if (parse_here) {
      beast::error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (ec != bhttp::error::need_more && (ec || parser_->is_header_done())) return OnHead(ec);
    }
    bhttp::async_read_header(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->OnHead(ec);
    });
  }

  void OnHead(beast::error_code ec) {
    request_start_ = Clock::now();
    if (ec) return OnReadError(ec);
    const auto& msg = parser_->get();
    if (!parser_->is_done()) {
      const auto expect = msg[bhttp::field::expect];
      if (!expect.empty() && EqualNoCase(std::string_view(expect.data(), expect.size()), "100-continue") && msg.version() >= 11) {
        ExpiresAfter(srv_.opts_.write_timeout);
        asio::async_write(socket_, asio::buffer(kContinue), [self = shared_from_this()](beast::error_code ec, size_t) {
          if (ec) return self->Close();
          self->ReadBody();
        });
        return;
      }
    }
    ReadBody();
  }

  // Reads the body; each read must bring bytes within the body timeout, so a slow upload that
  // keeps moving is not cut off.
  void ReadBody() {
    // Body bytes that came with the head are parsed here first (always on the I/O thread).
    while (!parser_->is_done() && buffer_.size() > 0) {
      parser_->eager(true);
      beast::error_code ec;
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) break;
      if (ec) return OnReadError(ec);
      if (used == 0) break;
    }
    if (parser_->is_done()) return OnRequest();
    ExpiresAfter(srv_.opts_.body_timeout);
    bhttp::async_read_some(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->OnReadError(ec);
      self->ReadBody();
    });
  }

  void OnReadError(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return Refuse(413, "413 request body too large");
    if (ec == bhttp::error::header_limit) return Refuse(431, "431 request header fields too large");
    if (ec.category() == beast::http::make_error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message && ec != bhttp::error::need_more &&
        ec != bhttp::error::buffer_overflow)
      return Refuse(400, "400 bad request");
    Close();  // the client went away, or was too slow: nobody to answer
  }

  // A transport-level answer; the connection closes after it.
  void Refuse(int status, const char* text) {
    res_ = Response{};
    common_headers_ = true;
    res_.status = status;
    res_.set_content(text, "text/plain; charset=utf-8");
    route_ = nullptr;
    head_only_ = false;
    close_after_ = true;
    linger_ = true;
    request_start_ = Clock::now();
    in_flight_ = false;
    Write();
  }

  void OnRequest() {
    deadline_.store(0, std::memory_order_relaxed);  // no deadline while the handler runs
    auto& msg = parser_->get();
    req_ = Request{};
    req_.method.assign(msg.method_string().data(), msg.method_string().size());
    req_.target.assign(msg.target().data(), msg.target().size());
    req_.version = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& f : msg)
      req_.headers.emplace(std::string(f.name_string()), std::string(f.value()));
    req_.body = std::move(msg.body());
    if (remote_addr_.empty()) {
      beast::error_code ec;
      const auto remote = socket_.remote_endpoint(ec);
      if (!ec) remote_addr_ = remote.address().to_string();
    }
    req_.remote_addr = remote_addr_;
    close_after_ = !msg.keep_alive();
    http10_ = msg.version() == 10;
    head_only_ = msg.method() == bhttp::verb::head;
    parser_.reset();

    srv_.stats_.requests_in_flight.fetch_add(1, std::memory_order_relaxed);
    in_flight_ = true;
    linger_ = false;
    route_ = nullptr;

    if (!ReadParams()) {
      in_flight_ = false;
      srv_.stats_.requests_in_flight.fetch_sub(1, std::memory_order_relaxed);
      return Refuse(400, "400 bad request");
    }

    res_ = Response{};
    common_headers_ = false;
    if (AnswerPreflight(req_, res_)) {
      if (!srv_.opts_.server_name.empty()) res_.set_header("Server", srv_.opts_.server_name);
      return Write();
    }
    // The Server and CORS headers are the same for every routed reply and transport answer: they
    // join the reply's own headers when the head is written, without being copied into it.
    common_headers_ = true;
    const Handler* h = srv_.router_.Find(req_.path);
    if (!h) {
      res_.status = 404;
      res_.set_content("404 page not found", "text/plain; charset=utf-8");
      return Write();
    }
    route_ = srv_.router_.BoundPath(req_.path);
    handler_ = h;
    srv_.workers_->Post([self = shared_from_this()] { self->RunHandler(); });
  }

  // Path, query values, then URL-encoded or multipart body values. False for a multipart body
  // that cannot be read.
  bool ReadParams() {
    std::string_view target = req_.target;
    if (StartsWithNoCase(target, "http://") || StartsWithNoCase(target, "https://")) {
      const size_t slash = target.find('/', target.find("//") + 2);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    const size_t q = target.find('?');
    req_.path = DecodeUrl(target.substr(0, q), false);
    if (q != std::string_view::npos) ParseQuery(target.substr(q + 1), req_.params);

    if (req_.body.empty() && !req_.has_header("Content-Type")) return true;
    const std::string type = req_.get_header_value("Content-Type");
    if (StartsWithNoCase(type, "application/x-www-form-urlencoded")) {
      ParseQuery(req_.body, req_.params);
    } else if (StartsWithNoCase(type, "multipart/form-data")) {
      const std::string boundary = MultipartBoundary(type);
      std::vector<FormPart> parts;
      if (boundary.empty() || !ParseMultipart(req_.body, boundary, parts)) return false;
      for (auto& p : parts) {
        std::string name = p.name;
        req_.files.emplace(std::move(name), std::move(p));
      }
    }
    return true;
  }

  // On a worker thread.
  void RunHandler() {
    try {
      (*handler_)(req_, res_);
    } catch (const std::exception& e) {
      Failed(e.what());
    } catch (...) {
      Failed("unknown exception");
    }
    // The reply leaves from this thread when the socket takes it at once (the usual case), which
    // spares the client a hand-over to the I/O thread; what is left is written from there.
    BuildHead();
    const size_t sent = TrySend();
    if (sent >= ReplySize() && !srv_.stopping_.load()) {
      // All of it left: this thread also ends the request and starts waiting for the next one,
      // so the I/O thread is not woken for a reply already on its way.
      std::lock_guard<std::mutex> lk(op_mu_);
      OnWritten({});
      return;
    }
    asio::post(socket_.get_executor(), [self = shared_from_this(), sent] { self->WriteFrom(sent); });
  }

  void Failed(const std::string& what) {
    logs::Println("handler exception", req_.path, what);
    res_ = Response{};
    common_headers_ = true;
    res_.status = 500;
    res_.set_content("500 internal server error", "text/plain; charset=utf-8");
  }

  void Write() {
    BuildHead();
    WriteFrom(0);
  }

  // The status line and headers of res_ into head_: the reply's headers in name order, as the
  // multimap of names would list them with the common headers added first and the framing headers
  // (length, connection) last.
  void BuildHead() {
    if (srv_.stopping_.load()) close_after_ = true;
    char len[24];
    const auto r = std::to_chars(len, len + sizeof len, res_.body.size());
    const std::string_view length(len, static_cast<size_t>(r.ptr - len));

    lines_.clear();
    if (common_headers_)
      for (const auto& [name, value] : srv_.common_headers_) lines_.push_back({name, value});
    bool has_type = false;
    for (const auto& [name, value] : res_.headers) {
      if (EqualNoCase(name, "Content-Length") || EqualNoCase(name, "Connection") || EqualNoCase(name, "Keep-Alive"))
        continue;  // the server frames the reply itself
      has_type = has_type || EqualNoCase(name, "Content-Type");
      lines_.push_back({name, value});
    }
    if (res_.status != 304) lines_.push_back({"Content-Length", length});  // a 304 has no body to frame
    if (!res_.body.empty() && !has_type) lines_.push_back({"Content-Type", "text/plain"});
    if (close_after_) {
      lines_.push_back({"Connection", "close"});
    } else {
      if (http10_) lines_.push_back({"Connection", "keep-alive"});  // 1.0 closes unless told
      lines_.push_back({"Keep-Alive", srv_.keep_alive_text_});
    }
    std::stable_sort(lines_.begin(), lines_.end(),
                     [](const HeadLine& a, const HeadLine& b) { return CaseLess{}(a.name, b.name); });

    head_.clear();
    head_ += "HTTP/1.1 ";
    char status[8];
    head_.append(status, std::to_chars(status, status + sizeof status, res_.status).ptr);
    head_ += ' ';
    const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(res_.status));
    head_.append(reason.data(), reason.size());
    head_ += "\r\n";
    for (const HeadLine& l : lines_) {
      head_ += l.name;
      head_ += ": ";
      head_ += l.value;
      head_ += "\r\n";
    }
    head_ += "\r\n";
  }

  size_t ReplySize() const { return head_.size() + (head_only_ ? 0 : res_.body.size()); }

  // One non-blocking send of the reply; the bytes the socket took (0 on any error: the write
  // from the I/O thread then meets it and closes).
  size_t TrySend() {
    iovec iov[2] = {{head_.data(), head_.size()}, {res_.body.data(), head_only_ ? 0 : res_.body.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = iov[1].iov_len > 0 ? 2 : 1;
    const ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }

  // Writes the reply from byte `sent` on (the bytes before it already left).
  void WriteFrom(size_t sent) {
    if (sent >= ReplySize()) return OnWritten({});
    const size_t head_sent = std::min(sent, head_.size());
    const size_t body_sent = sent - head_sent;
    const std::array<asio::const_buffer, 2> bufs = {
        asio::buffer(head_) + head_sent,
        head_only_ ? asio::const_buffer() : asio::buffer(res_.body) + body_sent};
    ExpiresAfter(srv_.opts_.write_timeout);
    asio::async_write(socket_, bufs, [self = shared_from_this()](beast::error_code ec, size_t) { self->OnWritten(ec); });
  }

  void OnWritten(beast::error_code ec) {
    const double seconds = std::chrono::duration<double>(Clock::now() - request_start_).count();
    if (srv_.opts_.on_request) {
      static const std::string kNoRoute;
      srv_.opts_.on_request(route_ ? *route_ : kNoRoute, res_.status, seconds);
    }
    if (in_flight_) {
      in_flight_ = false;
      srv_.stats_.requests_in_flight.fetch_sub(1, std::memory_order_relaxed);
    }
    if (ec) return Close();
    if (close_after_) return linger_ ? Linger() : Close();
    req_ = Request{};
    res_ = Response{};
    WaitForRequest();
  }

  // After a refusal the client may still be sending its body: read and drop it for a short while
  // so that the answer is not lost to a reset, then close.
  void Linger() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    ExpiresAfter(std::chrono::seconds(5));
    DrainSome();
  }
  void DrainSome() {
    buffer_.clear();
    socket_.async_read_some(buffer_.prepare(16384), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      self->DrainSome();
    });
  }

  void Close() {
    beast::error_code ec;
    deadline_.store(0, std::memory_order_relaxed);
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  // The operation about to start must end within d, or the sweep cancels it.
  void ExpiresAfter(Clock::duration d) {
    deadline_.store((Clock::now() + d).time_since_epoch().count(), std::memory_order_relaxed);
  }

  Server::Impl& srv_;
  tcp::socket socket_;
  // When the operation under way must have ended (steady clock ticks); 0 while a handler runs.
  // One clock read per operation, where a timer per operation would cost a timer-queue insertion,
  // a cancellation and its completion.
  std::atomic<int64_t> deadline_{0};
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Request req_;
  Response res_;
  std::string head_;
  struct HeadLine {
    std::string_view name, value;
  };
  std::vector<HeadLine> lines_;  // reused for every reply's head
  bool common_headers_ = false;  // the reply takes the server's Server and CORS headers
  std::string remote_addr_;
  const Handler* handler_ = nullptr;
  const std::string* route_ = nullptr;
  Clock::time_point request_start_{};
  // A worker that sent the whole reply starts the wait for the next request itself, holding
  // op_mu_; a stop that cancels the wait takes it too.
  std::mutex op_mu_;
  std::atomic<bool> waiting_{false};
  bool close_after_ = false;
  bool head_only_ = false;
  bool linger_ = false;
  bool in_flight_ = false;
  bool http10_ = false;
};

}  // namespace

// Thousands of connections leave their buffers' memory free but held by the allocator once they
// close. Every second: when the connections open have fallen below half of their peak since
// the last look (and the peak was large), the free memory goes back to the system.
void Server::Impl::ArmTrim() {
  trim_timer_.expires_after(std::chrono::seconds(1));
  trim_timer_.async_wait([this](beast::error_code ec) {
    if (ec || stopping_.load()) return;
    const int64_t open = stats_.open_connections.load(std::memory_order_relaxed);
    if (connections_peak_ >= 256 && open < connections_peak_ / 2) {
      malloc_trim(0);
      connections_peak_ = open;
    }
    ArmTrim();
  });
}

// Deadlines are checked a few times within the shortest timeout, and at least once a second.
void Server::Impl::ArmSweep() {
  const auto shortest = std::min({opts_.idle_timeout, opts_.head_timeout, opts_.body_timeout, opts_.write_timeout});
  const auto period = std::clamp<Clock::duration>(shortest / 4, std::chrono::milliseconds(50), std::chrono::seconds(1));
  sweep_timer_.expires_after(period);
  sweep_timer_.async_wait([this](beast::error_code ec) {
    if (ec) return;
    Sweep();
    ArmSweep();
  });
}

void Server::Impl::Sweep() {
  const int64_t now = Clock::now().time_since_epoch().count();
  std::vector<std::shared_ptr<Session>> late;
  {
    // A session being destroyed waits on this lock to leave the registry, so it is still whole.
    std::lock_guard<std::mutex> lk(sessions_mu_);
    for (auto& [ptr, weak] : sessions_)
      if (ptr->Late(now))
        if (auto s = weak.lock()) late.push_back(std::move(s));
  }
  for (auto& s : late) s->PostExpire();
}

void Server::Impl::Accept() {
  asio::io_context& ioc = *iocs_[next_ioc_++ % iocs_.size()];
  acceptor_.async_accept(ioc.get_executor(),
                         [this](beast::error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void Server::Impl::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (!acceptor_.is_open() || stopping_.load()) return;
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
    std::make_shared<Session>(*this, std::move(socket))->Run();
    connections_peak_ = std::max(connections_peak_, stats_.open_connections.load(std::memory_order_relaxed));
  }
  Accept();
}

void Server::Impl::CloseIdleSessions() {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard<std::mutex> lk(sessions_mu_);
    for (auto& [ptr, weak] : sessions_)
      if (auto s = weak.lock()) live.push_back(std::move(s));
  }
  for (auto& s : live) s->PostStop();
}

Server::Server(const Router& router, ServerOptions opts) : impl_(std::make_unique<Impl>(router, std::move(opts))) {}

Server::~Server() {
  // Handlers still running after the grace period keep using the server: leave it to them.
  if (!impl_->Stop(std::chrono::seconds(5))) (void)impl_.release();
}

bool Server::Listen(const std::string& host, int port, std::string* error) {
  return impl_->Listen(host, port, error, &port_);
}

void Server::Start() { impl_->Start(); }
void Server::WaitForStopRequest() { impl_->WaitForStopRequest(); }
void Server::RequestStop() { impl_->RequestStop(); }
bool Server::Stop(std::chrono::milliseconds grace) { return impl_->Stop(grace); }
const ServerStats& Server::stats() const { return impl_->stats_; }

}  // namespace http

#include "http/session.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/cors.h"
#include "logs/println.h"
#include "util/text.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

HeadDefaults MakeHeadDefaults(const ServerOptions& opts) {
  HeadDefaults d;
  Response common;
  if (!opts.server_name.empty()) common.set_header("Server", opts.server_name);
  AddCorsHeaders(common);
  for (auto& [name, value] : common.headers) d.common.emplace_back(name, value);
  d.keep_alive = "timeout=" + std::to_string(opts.idle_timeout.count());
  return d;
}

}  // namespace

class Sessions::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Sessions& host, tcp::socket&& socket) : host_(host), socket_(std::move(socket)) {
    host_.stats_.open_connections.fetch_add(1, std::memory_order_relaxed);
  }
  ~Session() {
    host_.Unregister(this);
    host_.stats_.open_connections.fetch_sub(1, std::memory_order_relaxed);
  }

  void Run() {
    host_.Register(this, weak_from_this());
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
    if (host_.stopping()) return Close();
    if (buffer_.size() > 0) return ReadHead();
    waiting_ = true;
    ExpiresAfter(host_.opts_.idle_timeout);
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
    parser_->header_limit(static_cast<std::uint32_t>(host_.opts_.max_head_bytes));
    parser_->body_limit(host_.opts_.max_body_bytes);
    ExpiresAfter(host_.opts_.head_timeout);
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
      if (!expect.empty() && util::AsciiIEquals(std::string_view(expect.data(), expect.size()), "100-continue") &&
          msg.version() >= 11) {
        ExpiresAfter(host_.opts_.write_timeout);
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
    ExpiresAfter(host_.opts_.body_timeout);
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
    TakeRequest(msg, req_);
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

    host_.stats_.requests_in_flight.fetch_add(1, std::memory_order_relaxed);
    in_flight_ = true;
    linger_ = false;
    route_ = nullptr;

    if (!ReadParams(req_)) {
      in_flight_ = false;
      host_.stats_.requests_in_flight.fetch_sub(1, std::memory_order_relaxed);
      return Refuse(400, "400 bad request");
    }

    res_ = Response{};
    common_headers_ = false;
    if (AnswerPreflight(req_, res_)) {
      if (!host_.opts_.server_name.empty()) res_.set_header("Server", host_.opts_.server_name);
      return Write();
    }
    // The Server and CORS headers are the same for every routed reply and transport answer: they
    // join the reply's own headers when the head is written, without being copied into it.
    common_headers_ = true;
    const Handler* h = host_.router_.Find(req_.path);
    if (!h) {
      res_.status = 404;
      res_.set_content("404 page not found", "text/plain; charset=utf-8");
      return Write();
    }
    route_ = host_.router_.BoundPath(req_.path);
    handler_ = h;
    if (host_.times_->Quick(h)) {
      host_.inline_running_.fetch_add(1);
      host_.times_->InlineStarted(h);
      RunHandler();
      host_.times_->InlineEnded(h);
      host_.inline_running_.fetch_sub(1);
      return;
    }
    host_.workers_->Post([self = shared_from_this()] { self->RunHandler(); });
  }

  // On a worker thread, or on the I/O thread for a quick route.
  void RunHandler() {
    const auto started = Clock::now();
    try {
      (*handler_)(req_, res_);
    } catch (const std::exception& e) {
      Failed(e.what());
    } catch (...) {
      Failed("unknown exception");
    }
    host_.times_->Ran(handler_, Clock::now() - started);
    // The reply leaves from this thread when the socket takes it at once (the usual case), which
    // spares the client a hand-over to the I/O thread; what is left is written from there.
    BuildHead();
    const size_t sent = SendNow(socket_.native_handle(), head_.text(), BodyToSend());
    if (sent >= ReplySize() && !host_.stopping()) {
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

  void BuildHead() {
    if (host_.stopping()) close_after_ = true;
    head_.Build(res_, host_.head_, common_headers_, close_after_, http10_);
  }

  std::string_view BodyToSend() const { return head_only_ ? std::string_view() : std::string_view(res_.body); }
  size_t ReplySize() const { return head_.text().size() + BodyToSend().size(); }

  // Writes the reply from byte `sent` on (the bytes before it already left).
  void WriteFrom(size_t sent) {
    if (sent >= ReplySize()) return OnWritten({});
    const std::string& head = head_.text();
    const size_t head_sent = std::min(sent, head.size());
    const size_t body_sent = sent - head_sent;
    const std::array<asio::const_buffer, 2> bufs = {
        asio::buffer(head) + head_sent,
        head_only_ ? asio::const_buffer() : asio::buffer(res_.body) + body_sent};
    ExpiresAfter(host_.opts_.write_timeout);
    asio::async_write(socket_, bufs, [self = shared_from_this()](beast::error_code ec, size_t) { self->OnWritten(ec); });
  }

  void OnWritten(beast::error_code ec) {
    const double seconds = std::chrono::duration<double>(Clock::now() - request_start_).count();
    if (host_.opts_.on_request) {
      static const std::string kNoRoute;
      host_.opts_.on_request(route_ ? *route_ : kNoRoute, res_.status, seconds);
    }
    if (in_flight_) {
      in_flight_ = false;
      host_.stats_.requests_in_flight.fetch_sub(1, std::memory_order_relaxed);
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

  // Where every session ends: a failed read or write, a timeout, a stop, or a reply that closes.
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

  Sessions& host_;
  tcp::socket socket_;
  // When the operation under way must have ended (steady clock ticks); 0 while a handler runs.
  // One clock read per operation, where a timer per operation would cost a timer-queue insertion,
  // a cancellation and its completion.
  std::atomic<int64_t> deadline_{0};
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Request req_;
  Response res_;
  ReplyHead head_;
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

HandlerTimes::HandlerTimes(const Router& router, std::chrono::nanoseconds quick) : quick_ns_(quick.count()) {
  for (const std::string& path : router.paths())
    if (const Handler* h = router.Find(path)) times_.emplace(h, std::make_unique<Times>());
}

HandlerTimes::Times* HandlerTimes::Find(const Handler* h) const {
  const auto it = times_.find(h);
  return it == times_.end() ? nullptr : it->second.get();
}

namespace {
int64_t SteadyNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }
}  // namespace

bool HandlerTimes::Quick(const Handler* h) const {
  const Times* t = Find(h);
  if (!t || t->runs.load(std::memory_order_relaxed) < kTrial || t->mean_ns.load(std::memory_order_relaxed) >= quick_ns_)
    return false;
  // Runs on I/O threads that have all lasted longer than the bound: what they wait for stalls.
  return t->inline_running.load(std::memory_order_relaxed) == 0 ||
         SteadyNs() - t->inline_progress_ns.load(std::memory_order_relaxed) < quick_ns_;
}

void HandlerTimes::InlineStarted(const Handler* h) {
  Times* t = Find(h);
  if (t && t->inline_running.fetch_add(1, std::memory_order_relaxed) == 0)
    t->inline_progress_ns.store(SteadyNs(), std::memory_order_relaxed);
}

void HandlerTimes::InlineEnded(const Handler* h) {
  Times* t = Find(h);
  if (!t) return;
  t->inline_progress_ns.store(SteadyNs(), std::memory_order_relaxed);
  t->inline_running.fetch_sub(1, std::memory_order_relaxed);
}

void HandlerTimes::Ran(const Handler* h, std::chrono::nanoseconds took) {
  Times* t = Find(h);
  if (!t) return;
  const int64_t ns = took.count();
  const int64_t mean = t->mean_ns.load(std::memory_order_relaxed);
  const int64_t next = ns >= quick_ns_ ? std::max(mean, ns) : mean + (ns - mean) / 8;
  t->mean_ns.store(next, std::memory_order_relaxed);
  if (t->runs.load(std::memory_order_relaxed) < kTrial) t->runs.fetch_add(1, std::memory_order_relaxed);
}

Sessions::Sessions(const Router& router, const ServerOptions& opts, ServerStats& stats)
    : router_(router), opts_(opts), stats_(stats), head_(MakeHeadDefaults(opts)) {}

void Sessions::SetWorkers(WorkerPool* workers) {
  workers_ = workers;
  // A handler holds its I/O thread's other connections back for as long as it runs: up to twice
  // the time after which a worker's handler stops counting as running.
  times_ = std::make_unique<HandlerTimes>(router_, 2 * opts_.slow_handler);
}

Sessions::~Sessions() = default;

void Sessions::Open(tcp::socket socket) { std::make_shared<Session>(*this, std::move(socket))->Run(); }

void Sessions::Register(Session* s, std::weak_ptr<Session> w) {
  std::lock_guard<std::mutex> lk(mu_);
  live_.emplace(s, std::move(w));
}

void Sessions::Unregister(Session* s) {
  std::lock_guard<std::mutex> lk(mu_);
  live_.erase(s);
}

void Sessions::ExpireLate() {
  const int64_t now = Clock::now().time_since_epoch().count();
  std::vector<std::shared_ptr<Session>> late;
  {
    // A session being destroyed waits on this lock to leave the registry, so it is still whole.
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& [ptr, weak] : live_)
      if (ptr->Late(now))
        if (auto s = weak.lock()) late.push_back(std::move(s));
  }
  for (auto& s : late) s->PostExpire();
}

void Sessions::CloseIdle() {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& [ptr, weak] : live_)
      if (auto s = weak.lock()) live.push_back(std::move(s));
  }
  for (auto& s : live) s->PostStop();
}

}  // namespace http

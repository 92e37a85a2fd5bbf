// The serving layer over raw sockets: keep-alive, pipelining, limits, broken input, slow and
// vanished clients, the connection cap, graceful stop and the operations hooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "http/params.h"
#include "http/server.h"
#include "http/session.h"
#include "support/raw_client.h"

namespace {

using testenv::BodyOf;
using testenv::RawClient;
using testenv::StatusOf;

// Holds handlers of /Wait until opened.
class Gate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lk(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lk, [this] { return open_; });
  }
  void WaitEntered(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return entered_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

struct Observed {
  std::string route;
  int status;
};

// A server with /Echo (a=value of a), /Wait (blocks at the gate) and /Sleep (ms=duration).
class Live {
 public:
  explicit Live(http::ServerOptions opts = {}) {
    router_.Bind("/Echo", [](const http::Request& req, http::Response& res) {
      res.set_content("a=" + http::Params(req).Text("a"), "text/plain");
    });
    router_.Bind("/Wait", [this](const http::Request&, http::Response& res) {
      gate.Pass();
      res.set_content("waited", "text/plain");
    });
    router_.Bind("/Sleep", [this](const http::Request& req, http::Response& res) {
      const int now = ++sleeping;
      for (int seen = most_sleeping.load(); now > seen && !most_sleeping.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(http::Params(req).Int("ms").value));
      --sleeping;
      res.set_content("a=" + http::Params(req).Text("a"), "text/plain");
    });
    router_.Bind("/Throw", [](const http::Request&, http::Response&) { throw std::runtime_error("boom"); });
    router_.Bind("/Headers", [](const http::Request&, http::Response& res) {
      res.set_header("Set-Cookie", "a=1");
      res.set_header("access-control-allow-origin", "mine");
      res.set_header("content-length", "999");  // the server frames the reply itself
      res.set_header("Connection", "upgrade");
      res.set_header("X-Extra", "x");
      res.set_header("Set-Cookie", "b=2");
      res.body = "hi";  // no type: text/plain
    });
    opts.server_name = "srv1";
    if (opts.max_body_bytes == 32u * 1024 * 1024) opts.max_body_bytes = 1000;
    if (opts.threads == 32) opts.threads = 2;
    opts.on_request = [this](const std::string& route, int status, double seconds) {
      std::lock_guard<std::mutex> lk(mu_);
      observed_.push_back({route, status});
      EXPECT_GE(seconds, 0);
    };
    server = std::make_unique<http::Server>(router_, opts);
    EXPECT_TRUE(server->Listen("127.0.0.1", 0));
    server->Start();
  }
  ~Live() { gate.Open(); }

  int port() const { return server->port(); }
  std::vector<Observed> observed() {
    std::lock_guard<std::mutex> lk(mu_);
    return observed_;
  }
  // Waits until the gauge reaches want: the server updates them just after the client has its
  // answer. False when it never does (a leak), after a bound far beyond any normal delay.
  bool WaitFor(const std::atomic<int64_t>& gauge, int64_t want) {
    for (int i = 0; i < 15000 && gauge.load() != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return gauge.load() == want;
  }
  // A fresh connection is answered: the server is up and serving.
  bool Serves() {
    RawClient c(port());
    c.Send("GET /Echo?a=up HTTP/1.1\r\nHost: x\r\n\r\n");
    return BodyOf(c.ReadReply()) == "a=up";
  }

  Gate gate;
  std::atomic<int> sleeping{0}, most_sleeping{0};  // /Sleep handlers running now, and at most

 private:
  http::Router router_;
  std::mutex mu_;
  std::vector<Observed> observed_;

 public:
  std::unique_ptr<http::Server> server;  // last: stops before what its handlers use goes away
};

// The CORS lines of every routed reply, in name order: the Allow ones, then Expose.
const std::string kCorsAllowLines =
    "Access-Control-Allow-Credentials: true\r\n"
    "Access-Control-Allow-Headers: Origin,Authorization,Access-Control-Allow-Origin,"
    "Access-Control-Allow-Headers,Content-Type\r\n"
    "Access-Control-Allow-Methods: GET,POST,PUT,DELETE,OPTIONS\r\n"
    "Access-Control-Allow-Origin: *\r\n";
const std::string kCorsExposeLine =
    "Access-Control-Expose-Headers: Content-Length,Access-Control-Allow-Origin,"
    "Access-Control-Allow-Headers,Content-Type\r\n";

std::string Get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

TEST(Serving, ReplyBytesAndKeepAliveReuse) {
  Live s;
  RawClient c(s.port());
  ASSERT_TRUE(c.Send(Get("/Echo?a=1")));
  EXPECT_EQ(c.ReadReply(),
            "HTTP/1.1 200 OK\r\n" +
            kCorsAllowLines +
            kCorsExposeLine +
            "Content-Length: 3\r\n"
            "Content-Type: text/plain\r\n"
            "Keep-Alive: timeout=60\r\n"
            "Server: srv1\r\n"
            "\r\n"
            "a=1");
  // The same connection serves the next requests; HEAD gets the head only.
  ASSERT_TRUE(c.Send(Get("/nope")));
  const auto nf = c.ReadReply();
  EXPECT_EQ(StatusOf(nf), 404);
  EXPECT_EQ(BodyOf(nf), "404 page not found");
  // HEAD: the head with the length of the body it would have, and no body.
  RawClient c2(s.port());
  ASSERT_TRUE(c2.Send("HEAD /Echo?a=22 HTTP/1.1\r\nHost: x\r\n\r\n"
                      "GET /Echo?a=2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const auto both = c2.ReadToEnd();
  EXPECT_NE(both.find("Content-Length: 4\r\n"), std::string::npos);
  EXPECT_NE(both.find("Keep-Alive: timeout=60\r\nServer: srv1\r\n\r\nHTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_NE(both.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(both.substr(both.size() - 7), "\r\n\r\na=2");

  // HTTP/1.0 keeps the connection only when asked to, and is told so.
  RawClient old(s.port());
  ASSERT_TRUE(old.Send("GET /Echo?a=3 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_NE(old.ReadReply().find("Connection: keep-alive\r\nContent-Length: 3\r\n"), std::string::npos);
  ASSERT_TRUE(old.Send("GET /Echo?a=4 HTTP/1.0\r\n\r\n"));
  const auto closing = old.ReadToEnd();
  EXPECT_NE(closing.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(BodyOf(closing), "a=4");

  // The hook runs once the reply is handed over, so the client may be a moment ahead of it.
  for (int i = 0; i < 15000 && s.observed().size() < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto seen = s.observed();
  ASSERT_EQ(seen.size(), 6u);
  auto count = [&](const std::string& route, int status) {
    return std::count_if(seen.begin(), seen.end(), [&](const Observed& o) { return o.route == route && o.status == status; });
  };
  EXPECT_EQ(count("/Echo", 200), 5);
  EXPECT_EQ(count("", 404), 1);
}

// A handler's own headers join the server's in name order (the server's first among equal names);
// framing headers it sets are replaced by the server's.
TEST(Serving, HandlerHeadersJoinTheServersInNameOrder) {
  Live s;
  RawClient c(s.port());
  ASSERT_TRUE(c.Send(Get("/Headers")));
  EXPECT_EQ(c.ReadReply(),
            "HTTP/1.1 200 OK\r\n" +
            kCorsAllowLines +
            "access-control-allow-origin: mine\r\n" +
            kCorsExposeLine +
            "Content-Length: 2\r\n"
            "Content-Type: text/plain\r\n"
            "Keep-Alive: timeout=60\r\n"
            "Server: srv1\r\n"
            "Set-Cookie: a=1\r\n"
            "Set-Cookie: b=2\r\n"
            "X-Extra: x\r\n"
            "\r\n"
            "hi");
  // A preflight on the same connection carries only its own headers and the server name.
  ASSERT_TRUE(c.Send("OPTIONS /Echo HTTP/1.1\r\nHost: x\r\nAccess-Control-Request-Method: GET\r\n\r\n"));
  EXPECT_EQ(c.ReadReply(),
            "HTTP/1.1 200 OK\r\n"
            "Access-Control-Allow-Credentials: true\r\n"
            "Access-Control-Allow-Methods: GET,POST,PUT,DELETE,OPTIONS\r\n"
            "Access-Control-Allow-Origin: *\r\n"
            "Content-Length: 0\r\n"
            "Keep-Alive: timeout=60\r\n"
            "Server: srv1\r\n"
            "\r\n");
}

TEST(Serving, PipelinedRequestsAreAnsweredInOrder) {
  Live s;
  RawClient c(s.port());
  // The first is the slowest; answers still come in request order.
  ASSERT_TRUE(c.Send(Get("/Sleep?ms=100&a=1") + Get("/Echo?a=2") +
                     "POST /Echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                     "Content-Length: 3\r\n\r\na=3" +
                     Get("/Sleep?ms=1&a=4")));
  for (const char* want : {"a=1", "a=2", "a=3", "a=4"}) EXPECT_EQ(BodyOf(c.ReadReply()), want);
}

TEST(Serving, TransportRefusals) {
  Live s;  // body limit 1000 bytes
  const struct {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"length over the limit, body never sent",
       "POST /Echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n", 413},
      {"chunked over the limit",
       "POST /Echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" "200\r\n" + std::string(512, 'x') +
           "\r\n200\r\n" + std::string(512, 'y') + "\r\n",
       413},
      {"broken chunk size", "POST /Echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n", 400},
      {"chunk without its line end",
       "POST /Echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabcd\r\n0\r\n\r\n", 400},
      {"malformed request line", "GET\r\n\r\n", 400},
      {"bad version", "GET / HTTP/x.y\r\n\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"two lengths", "POST /Echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"oversized head", "GET / HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'h') + "\r\n\r\n", 431},
      {"multipart without boundary",
       "POST /Echo HTTP/1.1\r\nContent-Type: multipart/form-data\r\nContent-Length: 1\r\n\r\nx", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient raw(s.port());
    raw.Send(c.bytes);
    const auto reply = raw.ReadReply();
    EXPECT_EQ(StatusOf(reply), c.status);
    if (c.status == 413) {
      EXPECT_EQ(BodyOf(reply), "413 request body too large");
    }
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(raw.ClosedByServer());
  }
  EXPECT_TRUE(s.Serves());
  EXPECT_TRUE(s.WaitFor(s.server->stats().requests_in_flight, 0));
}

TEST(Serving, ExpectContinueGetsTheGoAheadOrTheRefusal) {
  Live s;
  RawClient ok(s.port());
  ok.Send("POST /Echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\n");
  EXPECT_EQ(ok.ReadReply(), "HTTP/1.1 100 Continue\r\n\r\n");
  ok.Send("a=7");
  EXPECT_EQ(BodyOf(ok.ReadReply()), "a=7");

  RawClient big(s.port());
  big.Send("POST /Echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n\r\n");
  EXPECT_EQ(StatusOf(big.ReadReply()), 413);
}

TEST(Serving, ClientsThatVanishOrStallDoNotHoldOthers) {
  http::ServerOptions opts;
  opts.head_timeout = std::chrono::seconds(600);  // stalled heads stay open for the whole test
  Live s(opts);
  // More stalled heads and cut-off bodies than there are workers and I/O threads.
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 100; ++i) {
    stalled.push_back(std::make_unique<RawClient>(s.port()));
    stalled.back()->Send(i % 2 ? "GET /Echo HTTP/1.1\r\nHost:" : "POST /Echo HTTP/1.1\r\nContent-Length: 500\r\n\r\nab");
  }
  EXPECT_TRUE(s.Serves());

  // Resets in the middle of a body, and a client gone while its handler runs.
  for (int i = 0; i < 20; ++i) {
    RawClient r(s.port());
    r.Send("POST /Echo HTTP/1.1\r\nContent-Length: 500\r\n\r\nabc");
    r.Reset();
  }
  {
    RawClient gone(s.port());
    gone.Send(Get("/Wait"));
    s.gate.WaitEntered(1);
    gone.Reset();
  }
  s.gate.Open();
  EXPECT_TRUE(s.WaitFor(s.server->stats().requests_in_flight, 0));
  EXPECT_TRUE(s.Serves());
  stalled.clear();
  EXPECT_TRUE(s.WaitFor(s.server->stats().open_connections, 0));
}

// Each wait has its deadline: a head that stops coming, a keep-alive connection with no next
// request, a body that stops moving. A body that keeps moving is read to its end however long
// it takes, and a handler that runs longer than every timeout still answers.
TEST(Serving, DeadlinesCloseStalledConnectionsOnly) {
  http::ServerOptions opts;
  opts.idle_timeout = std::chrono::seconds(1);
  opts.head_timeout = std::chrono::seconds(1);
  opts.body_timeout = std::chrono::seconds(1);
  Live s(opts);
  const auto start = std::chrono::steady_clock::now();
  const auto waited = [&] { return std::chrono::steady_clock::now() - start; };

  RawClient half_head(s.port(), 10), half_body(s.port(), 10), idle(s.port(), 10), slow_body(s.port(), 10),
      long_handler(s.port(), 10);
  ASSERT_TRUE(half_head.Send("GET /Echo HTTP/1.1\r\nHost:"));
  ASSERT_TRUE(half_body.Send("POST /Echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nab"));
  ASSERT_TRUE(idle.Send(Get("/Echo?a=1")));
  EXPECT_EQ(BodyOf(idle.ReadReply()), "a=1");
  ASSERT_TRUE(long_handler.Send(Get("/Sleep?ms=2500&a=late")));

  // Five body bytes 0.5 s apart: 2.5 s in all, each pause within the 1 s body timeout.
  ASSERT_TRUE(slow_body.Send("POST /Echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                             "Content-Length: 5\r\n\r\n"));
  for (const char* b : {"a", "=", "x", "y", "z"}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(slow_body.Send(b));
  }
  EXPECT_EQ(BodyOf(slow_body.ReadReply()), "a=xyz");
  EXPECT_EQ(BodyOf(long_handler.ReadReply()), "a=late");

  EXPECT_TRUE(half_head.ClosedByServer());
  EXPECT_TRUE(half_body.ClosedByServer());
  EXPECT_TRUE(idle.ClosedByServer());
  EXPECT_LT(waited(), std::chrono::seconds(8));  // closed by their deadlines, not the reads' own
  EXPECT_TRUE(s.Serves());
}

// A few handlers run at once and the others wait their turn; one that runs long stops counting,
// so it holds the others back no longer than the slow-handler time.
TEST(Serving, HandlersRunAFewAtOnceAndSlowOnesStepAside) {
  http::ServerOptions opts;
  opts.threads = 6;
  opts.active_handlers = 2;
  opts.slow_handler = std::chrono::minutes(10);
  {
    Live s(opts);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 6; ++i) {
      clients.push_back(std::make_unique<RawClient>(s.port()));
      clients.back()->Send(Get("/Sleep?ms=40&a=" + std::to_string(i)));
    }
    for (int i = 0; i < 6; ++i) EXPECT_EQ(BodyOf(clients[i]->ReadReply()), "a=" + std::to_string(i));
    EXPECT_EQ(s.most_sleeping.load(), 2);
  }

  opts.active_handlers = 1;
  {
    // The only slot held at the gate: the next request waits, with idle threads left, until the
    // stop lets it run.
    Live s(opts);
    RawClient held(s.port()), next(s.port());
    held.Send(Get("/Wait"));
    s.gate.WaitEntered(1);
    next.Send(Get("/Echo?a=next"));
    EXPECT_TRUE(s.WaitFor(s.server->stats().worker_queue_length, 1));
    auto stopped = std::async(std::launch::async, [&] { return s.server->Stop(std::chrono::seconds(60)); });
    EXPECT_EQ(BodyOf(next.ReadReply()), "a=next");
    s.gate.Open();
    EXPECT_EQ(BodyOf(held.ReadReply()), "waited");
    EXPECT_TRUE(stopped.get());
  }

  opts.slow_handler = std::chrono::milliseconds(100);
  {
    // Held past the slow-handler time, the slot goes to the requests behind it.
    Live s(opts);
    RawClient held(s.port());
    held.Send(Get("/Wait"));
    s.gate.WaitEntered(1);
    EXPECT_TRUE(s.Serves());
    EXPECT_TRUE(s.Serves());
    s.gate.Open();
    EXPECT_EQ(BodyOf(held.ReadReply()), "waited");
  }
}

// Where a route's next request runs, after a series of run times (ms), with a quick bound of 10 ms.
TEST(HandlerTimes, RoutesRunOnTheIoThreadOnceProvenQuickAndLeaveItWhenSlow) {
  auto times = [](int n, int ms) { return std::vector<int>(static_cast<size_t>(n), ms); };
  auto join = [](std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<std::tuple<const char*, std::vector<int>, bool>> cases = {
      {"never run", {}, false},
      {"trial not over", times(7, 1), false},
      {"trial over, quick", times(8, 1), true},
      {"just under the bound", times(8, 9), true},
      {"one run at the bound", join(times(8, 1), {10}), false},
      {"slow from the start", times(8, 500), false},
      {"a slow run, not yet made up for", join(join(times(8, 1), {50}), times(12, 1)), false},
      {"a slow run made up for", join(join(times(8, 1), {50}), times(13, 1)), true},
  };
  http::Router router;
  router.Bind("/a", [](const http::Request&, http::Response&) {});
  const http::Handler* h = router.Find("/a");
  for (const auto& [name, runs, quick] : cases) {
    http::HandlerTimes t(router, std::chrono::milliseconds(10));
    for (const int ms : runs) t.Ran(h, std::chrono::milliseconds(ms));
    EXPECT_EQ(t.Quick(h), quick) << name;
  }
  // A handler the router does not hold always goes to the workers.
  http::HandlerTimes t(router, std::chrono::milliseconds(10));
  const http::Handler other;
  for (int i = 0; i < 20; ++i) t.Ran(&other, std::chrono::milliseconds(1));
  EXPECT_FALSE(t.Quick(&other));
}

// A quick route whose runs on I/O threads have all outlasted the bound (MySQL stalled under them)
// sends its next requests to the workers until one of those runs ends.
TEST(HandlerTimes, AStalledRunOnAnIoThreadSendsTheRouteToTheWorkers) {
  http::Router router;
  router.Bind("/a", [](const http::Request&, http::Response&) {});
  const http::Handler* h = router.Find("/a");
  http::HandlerTimes t(router, std::chrono::milliseconds(5));
  for (int i = 0; i < http::HandlerTimes::kTrial; ++i) t.Ran(h, std::chrono::milliseconds(1));
  t.InlineStarted(h);
  EXPECT_TRUE(t.Quick(h));  // running, not yet past the bound
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(t.Quick(h));
  t.InlineStarted(h);  // a second run, started on a stall already seen, does not reset it
  EXPECT_FALSE(t.Quick(h));
  t.InlineEnded(h);
  EXPECT_TRUE(t.Quick(h));
  t.InlineEnded(h);
  EXPECT_TRUE(t.Quick(h));
}

// A route proven quick is answered on its connection's I/O thread even while every worker slot is
// held; a route not run before still waits for a slot.
TEST(Serving, QuickRoutesDoNotWaitForTheWorkers) {
  http::ServerOptions opts;
  opts.threads = 4;
  opts.active_handlers = 1;
  opts.slow_handler = std::chrono::minutes(10);
  Live s(opts);
  RawClient c(s.port());
  for (int i = 0; i < http::HandlerTimes::kTrial; ++i) {
    c.Send(Get("/Echo?a=" + std::to_string(i)));
    ASSERT_EQ(BodyOf(c.ReadReply()), "a=" + std::to_string(i));
  }
  RawClient held(s.port()), fresh(s.port());
  held.Send(Get("/Wait"));
  s.gate.WaitEntered(1);
  c.Send(Get("/Echo?a=quick"));
  EXPECT_EQ(BodyOf(c.ReadReply()), "a=quick");
  EXPECT_EQ(s.server->stats().worker_queue_length.load(), 0);
  fresh.Send(Get("/Sleep?ms=0&a=fresh"));
  EXPECT_TRUE(s.WaitFor(s.server->stats().worker_queue_length, 1));
  s.gate.Open();
  EXPECT_EQ(BodyOf(fresh.ReadReply()), "a=fresh");
  EXPECT_EQ(BodyOf(held.ReadReply()), "waited");
}

TEST(Serving, HandlerExceptionsAnswer500) {
  Live s;
  RawClient c(s.port());
  c.Send(Get("/Throw") + Get("/Echo?a=after"));
  const auto r = c.ReadReply();
  EXPECT_EQ(StatusOf(r), 500);
  EXPECT_EQ(BodyOf(r), "500 internal server error");
  EXPECT_EQ(BodyOf(c.ReadReply()), "a=after");
}

TEST(Serving, ConnectionsBeyondTheCapAreClosedAndCounted) {
  http::ServerOptions opts;
  opts.max_connections = 3;
  Live s(opts);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawClient>(s.port()));
    held.back()->Send(Get("/Echo?a=held"));
    ASSERT_EQ(BodyOf(held.back()->ReadReply()), "a=held");  // accepted and open
  }
  RawClient extra(s.port());
  extra.Send(Get("/Echo?a=extra"));
  EXPECT_TRUE(extra.ClosedByServer());
  EXPECT_EQ(s.server->stats().connections_refused.load(), 1);
  EXPECT_EQ(s.server->stats().open_connections.load(), 3);

  held.pop_back();
  EXPECT_TRUE(s.WaitFor(s.server->stats().open_connections, 2));
  EXPECT_TRUE(s.Serves());
}

TEST(Serving, GracefulStopFinishesRunningRequests) {
  Live s;
  RawClient idle(s.port());
  idle.Send(Get("/Echo?a=idle"));
  ASSERT_EQ(BodyOf(idle.ReadReply()), "a=idle");
  // Both workers held at the gate and one request queued behind them.
  std::vector<std::unique_ptr<RawClient>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(std::make_unique<RawClient>(s.port()));
    busy.back()->Send(Get("/Wait"));
  }
  s.gate.WaitEntered(2);
  EXPECT_TRUE(s.WaitFor(s.server->stats().worker_queue_length, 1));
  EXPECT_EQ(s.server->stats().requests_in_flight.load(), 3);

  auto stopped = std::async(std::launch::async, [&] { return s.server->Stop(std::chrono::seconds(60)); });
  EXPECT_TRUE(idle.ClosedByServer());  // idle keep-alive connections close at once
  RawClient late(s.port());            // no longer accepted
  EXPECT_TRUE(!late.connected() || late.ClosedByServer());

  s.gate.Open();
  for (auto& b : busy) {
    const auto reply = b->ReadReply();
    EXPECT_EQ(BodyOf(reply), "waited");
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
  }
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(s.server->stats().worker_queue_length.load(), 0);
  EXPECT_EQ(s.server->stats().open_connections.load(), 0);
}

}  // namespace

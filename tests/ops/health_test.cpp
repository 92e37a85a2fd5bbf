// /healthz, /readyz, /metrics and /openapi.yaml on the real server, and the readiness checks'
// behaviour when a dependency is down or hangs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "ops/health.h"
#include "ops/ops_controller.h"
#include "ops/prom_text.h"
#include "support/test_env.h"
#include "util/json.h"
#include "util/time.h"

namespace {

// Checks the operations endpoints at two levels. The first two tests send real HTTP requests to
// one server, built on first use and kept for the rest of the process, so its request counters
// carry over from one request to the next. The remaining tests build a readiness check or a
// controller in-process, or call the peer check directly, which lets them choose dead ports, a
// blocked probe or a made-up peer address. The exact counts read from the metrics page hold only
// while no earlier request on the shared server has touched the same routes.
testenv::TestServer& Srv() {
  static testenv::TestServer s("kem_test_ops", 11);
  return s;
}

TEST(Operations, HealthReadyMetricsAndDescriptionOverHttp) {
  auto c = Srv().Client();
  struct Case {
    const char* path;
    int status;
    const char* type_prefix;
  };
  // Both methods are tried on each path, so this table alone adds two requests per route to the
  // counters compared further down.
  const Case cases[] = {{"/healthz", 200, "text/plain"},
                        {"/readyz", 200, "text/plain"},
                        {"/metrics", 200, "text/plain; version=0.0.4"},
                        {"/openapi.yaml", 200, "application/yaml"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    for (const char* method : {"GET", "POST"}) {
      auto r = std::string(method) == "GET" ? c->Get(k.path) : c->Post(k.path);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, k.status);
      // Searching backwards from position 0 can only match at the start, so this is a prefix test:
      // parameters after the listed type are accepted.
      EXPECT_EQ(r->get_header_value("Content-Type").rfind(k.type_prefix, 0), 0u);
    }
  }
  EXPECT_EQ(c->Get("/healthz")->body, "ok");
  EXPECT_EQ(c->Get("/readyz")->body, "mysql: ok\nredis: ok\n");

  // Opened in binary mode so that line endings stay as stored, because the served description must
  // equal the file in the source tree byte for byte.
  std::ifstream f(std::string(KEM_SOURCE_DIR) + "/docs/openapi.yaml", std::ios::binary);
  std::ostringstream file;
  file << f.rdbuf();
  EXPECT_EQ(c->Get("/openapi.yaml")->body, file.str());

  // Unknown paths, whatever they look like, count under one label.
  EXPECT_EQ(c->Get("/no/such/route?User_tokey=x")->status, 404);
  EXPECT_EQ(c->Get("/another/unknown")->status, 404);

  const auto page = promtext::Parse(c->Get("/metrics")->body);
  EXPECT_TRUE(page.errors.empty());
  for (const char* family : {"kem_mysql_pool_connections", "kem_mysql_pool_waits_total", "kem_redis_failures_total",
                             "kem_http_requests_total", "kem_http_request_duration_seconds",
                             "kem_http_open_connections", "kem_http_requests_in_flight", "kem_http_worker_queue_length",
                             "kem_http_connections_refused_total", "kem_export_duration_seconds",
                             "kem_extraction_duration_seconds", "kem_check_duration_seconds"})
    EXPECT_TRUE(page.types.count(family)) << family;
  // Three is the GET and the POST of the loop plus the one GET that compared the body. The series
  // has no method label, so they add up in one number; another request to the route above this
  // point would change it.
  EXPECT_EQ(page.Value(R"(kem_http_requests_total{code="200",route="/healthz"})"), 3);
  EXPECT_EQ(page.Value(R"(kem_http_requests_total{code="200",route="/openapi.yaml"})"), 3);
  EXPECT_EQ(page.Value(R"(kem_http_requests_total{code="404",route="unknown"})"), 2);
  EXPECT_EQ(page.Value(R"(kem_http_request_duration_seconds_count{route="/readyz"})"), 3);
  // A lower bound, not an exact value, since other connections may still be open when the page is
  // rendered.
  EXPECT_GE(page.Value("kem_http_open_connections"), 1);  // the scrape's own connection
  EXPECT_GE(page.Value("kem_http_requests_in_flight"), 1);  // the scrape itself
  EXPECT_GE(page.Value(R"(kem_mysql_pool_connections{state="idle"})"), 0);
  EXPECT_EQ(page.Value("kem_redis_failures_total"), 0);
}

// The service's zone for its clients: the zone the tests run in (TZ=Asia/Shanghai), its offset
// now and the moment of the answer, with no token and nothing written to the operation log.
TEST(Operations, TimeZoneOfTheService) {
  // The expected zone and offset are fixed below, so under another TZ the test is skipped rather
  // than failed.
  const char* tz = std::getenv("TZ");
  if (!tz || std::string(tz) != "Asia/Shanghai") GTEST_SKIP() << "run with TZ=Asia/Shanghai";
  auto c = Srv().Client();
  for (const bool get : {true, false}) {
    SCOPED_TRACE(get ? "GET" : "POST");
    auto r = get ? c->Get("/Service/TimeZone") : c->Post("/Service/TimeZone");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    const auto j = util::Json::parse(r->body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r->body;
    EXPECT_EQ(j["Code"], 200);
    EXPECT_EQ(j["Msg"], "ok!");
    EXPECT_EQ(j["Data"]["Zone"], "Asia/Shanghai");
    EXPECT_EQ(j["Data"]["Offset"], "+08:00");
    // Eight hours of 3600 seconds give 28800, the same offset as the text form.
    EXPECT_EQ(j["Data"]["Offset_s"], 28800);
    const std::string now = j["Data"]["Now"];
    EXPECT_EQ(now.substr(now.size() - 6), "+08:00") << now;
    const auto at = util::Time::ParseRfc3339(now);
    ASSERT_TRUE(at) << now;
    // The five seconds leave room for the time between the server's answer and this comparison.
    EXPECT_LE(std::llabs(at->UnixSeconds() - util::Time::Now().UnixSeconds()), 5);
  }
}

TEST(Operations, ReadinessNamesWhatIsDown) {
  const auto& s = testenv::GetServices();
  db::ConnConfig good;
  db::SplitHostPort(s.mysql_addr, good.host, good.port);
  good.user = s.mysql_user;
  good.password = s.mysql_password;
  // Each failing setup is a copy of the working one with a single field changed, so a failed check
  // can only come from that field.
  db::ConnConfig closed = good;
  closed.port = 1;
  db::ConnConfig wrong_password = good;
  wrong_password.password = good.password + "-wrong";

  struct Case {
    const char* name;
    db::ConnConfig mysql;
    std::string redis;
    bool mysql_ok, redis_ok;
  };
  const Case cases[] = {
      {"both up", good, s.redis_addr, true, true},
      {"mysql port closed", closed, s.redis_addr, false, true},
      {"mysql refuses the login", wrong_password, s.redis_addr, false, true},
      {"redis port closed", good, "127.0.0.1:1", true, false},
      {"both down", closed, "127.0.0.1:1", false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ops::ReadinessCheck check(k.mysql, k.redis, s.redis_password, 0);
    const auto r = check.Run();
    EXPECT_EQ(r.mysql.ok, k.mysql_ok) << r.mysql.detail;
    EXPECT_EQ(r.redis.ok, k.redis_ok) << r.redis.detail;
    EXPECT_EQ(r.ready(), k.mysql_ok && k.redis_ok);
    const std::string text = r.Text();
    // The MySQL line must stand at the very start of the text, while the Redis line may follow a
    // MySQL line of either outcome.
    EXPECT_EQ(text.find("mysql: ok\n") == 0, k.mysql_ok) << text;
    EXPECT_EQ(text.find("redis: ok\n") != std::string::npos, k.redis_ok) << text;
    // Searching for an empty string always succeeds at position 0, so without this guard the test
    // would fail whenever no password is set.
    if (!good.password.empty()) {
      EXPECT_EQ(text.find(good.password), std::string::npos);
    }
  }
}

// A dependency that never answers: the check gives up at its deadline while the probe still
// hangs, and callers meanwhile share that one probe instead of starting more.
TEST(Operations, HangingDependencyAnswersAtTheDeadlineWithOneProbe) {
  // The probe refers to these locals, so they are declared before the check and destroyed after
  // it. The shared future stays ready once released, so later probes pass straight through.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> mysql_calls{0};
  ops::ReadinessCheck check(
      [&](std::string* detail) {
        // Counted before blocking, so the number shows probes started, not probes finished.
        ++mysql_calls;
        released.wait();
        *detail = "released";
        // Still a failure after the release, so the detail text is what tells a finished probe
        // from a missed deadline.
        return false;
      },
      [](std::string*) { return true; }, std::chrono::milliseconds(50));

  for (int i = 0; i < 5; ++i) {
    const auto r = check.Run();  // returns although the MySQL probe is still blocked
    EXPECT_FALSE(r.ready());
    EXPECT_EQ(r.mysql.detail, "no answer in time");
    EXPECT_TRUE(r.redis.ok);
    EXPECT_EQ(r.Text(), "mysql: failed (no answer in time)\nredis: ok\n");
  }
  EXPECT_EQ(mysql_calls.load(), 1);

  release.set_value();
  // Once the hung probe ends, its answer (or a fresh probe's) comes back.
  const auto later = [&] {
    // A call may still run into the 50 ms deadline just after the release, so the loop repeats
    // until a probe's own answer arrives.
    for (;;) {
      const auto r = check.Run();
      if (r.mysql.detail != "no answer in time") return r;
    }
  }();
  EXPECT_EQ(later.mysql.detail, "released");
  // No probe runs any more: the next call starts exactly one.
  const int before = mysql_calls.load();
  EXPECT_EQ(check.Run().mysql.detail, "released");
  // Compared with a snapshot because the loop above may or may not have started a fresh probe.
  EXPECT_EQ(mysql_calls.load(), before + 1);
}

TEST(Operations, MetricsMayBeKeptToLoopbackPeers) {
  struct Case {
    bool loopback_only;
    const char* peer;
    int status;
  };
  const Case cases[] = {{false, "10.1.2.3", 200}, {false, "127.0.0.1", 200}, {true, "127.0.0.1", 200},
                        {true, "::1", 200},       {true, "10.1.2.3", 403},  {true, "", 403}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.peer) + (k.loopback_only ? " loopback only" : " open"));
    core::Config config;
    config.Metrics_LoopbackOnly = k.loopback_only;
    // Samplers of a pool never connected: the page renders all the same.
    db::Pool pool(db::ConnConfig{}, 1, 1);
    db::Locks locks(pool, db::LeaseTimes{});
    util::WorkBudget long_work{16, 16};
    const auto metrics = ops::MakeMetrics({"/healthz"}, ops::MetricsSources{pool, locks, {}, long_work});
    ops::OpsController ops(config, metrics);
    // The handler is called without a connection, so the peer can be any text, including an empty
    // one, which is refused in loopback-only mode.
    http::Request req;
    req.method = "GET";
    req.path = "/metrics";
    req.remote_addr = k.peer;
    http::Response res;
    ops.Metrics(req, res);
    EXPECT_EQ(res.status, k.status);
    // A refused peer must get no metrics in the body, not just a 403 status.
    EXPECT_EQ(res.body.find("kem_http_request_duration_seconds") != std::string::npos, k.status == 200);
  }
}

TEST(Operations, LoopbackPeers) {
  // The whole 127 block counts, as do bracketed and IPv4-mapped forms. A mapped prefix alone is
  // not enough, a host name is not accepted, and trailing text after a valid address makes it
  // fail.
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},   {"127.8.9.10", true},    {"::1", true},       {"[::1]", true},
      {"::ffff:127.0.0.1", true}, {"10.0.0.1", false}, {"128.0.0.1", false}, {"::ffff:10.1.2.3", false},
      {"fe80::1", false},    {"", false},             {"localhost", false}, {"127.0.0.1.evil", false},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(ops::IsLoopbackPeer(addr), want) << addr;
}

}  // namespace

// The metrics page: its format, bounded label sets, and the values it samples from the MySQL pool
// and the Redis clients.
#include <gtest/gtest.h>

#include <thread>

#include "cache/redis.h"
#include "db/mysql.h"
#include "ops/metrics.h"
#include "ops/prom_text.h"
#include "support/test_env.h"

namespace {

// The constructor's list fixes which routes may appear as labels; the empty route of the last
// request is not in it and is counted under "unknown". The lookups compare the full series text,
// so the label order in these strings must be the order Render writes.
TEST(Metrics, PageParsesAndCountsRequestsByRouteAndCode) {
  ops::Metrics m({"/Device/List", "/Login_verification"});
  m.ObserveRequest("/Device/List", 200, 0.003);
  m.ObserveRequest("/Device/List", 200, 0.2);
  m.ObserveRequest("/Device/List", 413, 0.001);
  m.ObserveRequest("/Login_verification", 503, 0.5);
  m.ObserveRequest("", 404, 0.0001);

  const auto page = promtext::Parse(m.Render());
  EXPECT_TRUE(page.errors.empty()) << page.errors.front();
  EXPECT_EQ(page.types.at("kem_http_requests_total"), "counter");
  EXPECT_EQ(page.types.at("kem_http_request_duration_seconds"), "histogram");
  EXPECT_EQ(page.Value(R"(kem_http_requests_total{code="200",route="/Device/List"})"), 2);
  EXPECT_EQ(page.Value(R"(kem_http_requests_total{code="413",route="/Device/List"})"), 1);
  EXPECT_EQ(page.Value(R"(kem_http_requests_total{code="503",route="/Login_verification"})"), 1);
  EXPECT_EQ(page.Value(R"(kem_http_requests_total{code="404",route="unknown"})"), 1);
  EXPECT_EQ(page.Value(R"(kem_http_request_duration_seconds_count{route="/Device/List"})"), 3);
  // Histogram buckets are cumulative: 0.003 and 0.001 are at most 0.005 while 0.2 is not, which
  // gives 2, and +Inf holds the whole count of 3.
  EXPECT_EQ(page.Value(R"(kem_http_request_duration_seconds_bucket{route="/Device/List",le="0.005"})"), 2);
  EXPECT_EQ(page.Value(R"(kem_http_request_duration_seconds_bucket{route="/Device/List",le="+Inf"})"), 3);
}

// Paths, parameters and odd status values never become label values: the set of series after a
// flood of distinct requests is the set after the first one.
TEST(Metrics, LabelSetsStayBoundedWhateverThePaths) {
  ops::Metrics m({"/Task/List"});
  m.ObserveRequest("/nope", 404, 0.001);
  // One request has already made the 404 counter and the duration histogram of "unknown", so
  // whatever the flood adds shows up as a difference from this count.
  const size_t before = promtext::Parse(m.Render()).samples.size();
  for (int i = 0; i < 2000; ++i) {
    m.ObserveRequest("/nope/" + std::to_string(i) + "?User_tokey=" + std::to_string(i * 7), 404, 0.001);
    m.ObserveRequest("/Task/List?page=" + std::to_string(i), 404, 0.001);
  }
  m.ObserveRequest("/x", 0, 0.001);
  m.ObserveRequest("/y", 1000, 0.001);
  m.ObserveRequest("/z", -5, 0.001);
  const std::string text = m.Render();
  const auto page = promtext::Parse(text);
  EXPECT_TRUE(page.errors.empty());
  EXPECT_EQ(page.samples.size(), before + 1);  // one series: code "other" under unknown
  // 1 request before the loop and 2 in each of its 2000 rounds. "/Task/List?page=0" is not the
  // listed route "/Task/List", because the query is part of the compared text.
  EXPECT_EQ(page.Value(R"(kem_http_requests_total{code="404",route="unknown"})"), 4001);
  EXPECT_EQ(page.Value(R"(kem_http_requests_total{code="other",route="unknown"})"), 3);
  EXPECT_EQ(text.find("nope"), std::string::npos);
  EXPECT_EQ(text.find("User_tokey"), std::string::npos);
}

TEST(Metrics, JobsAndSampledValues) {
  ops::Metrics m({});
  ops::ObserveExport(&m, "xlsx", 1.5, 20000);
  ops::ObserveExport(&m, "pdf", 0.2, 3000);
  ops::ObserveExport(&m, "../../etc", 0.2, 3000);  // not a kind: counted as other
  ops::ObserveExtraction(&m, 0.7);
  ops::ObserveCheck(&m, 0.01);
  ops::ObserveCheck(nullptr, 1);  // no metrics: nothing happens
  double level = 3;
  uint64_t count = 11;
  // The callbacks hold references to level and count, so Render may only run while both are alive.
  // Two calls with one name and different labels give two series of one family.
  m.AddGauge("kem_test_level", "a level", {{"state", "a"}}, [&] { return level; });
  m.AddGauge("kem_test_level", "a level", {{"state", "b"}}, [] { return 4.0; });
  m.AddCounter("kem_test_events_total", "events", {}, [&] { return static_cast<double>(count); });

  auto page = promtext::Parse(m.Render());
  EXPECT_TRUE(page.errors.empty());
  EXPECT_EQ(page.Value(R"(kem_export_duration_seconds_count{kind="xlsx"})"), 1);
  EXPECT_EQ(page.Value(R"(kem_export_size_bytes_sum{kind="xlsx"})"), 20000);
  EXPECT_EQ(page.Value(R"(kem_export_size_bytes_bucket{kind="pdf",le="4096"})"), 1);
  EXPECT_EQ(page.Value(R"(kem_export_size_bytes_count{kind="other"})"), 1);
  EXPECT_EQ(page.Value("kem_extraction_duration_seconds_count"), 1);
  EXPECT_EQ(page.Value("kem_check_duration_seconds_count"), 1);
  EXPECT_EQ(page.types.at("kem_test_level"), "gauge");
  EXPECT_EQ(page.types.at("kem_test_events_total"), "counter");
  EXPECT_EQ(page.Value(R"(kem_test_level{state="a"})"), 3);
  EXPECT_EQ(page.Value(R"(kem_test_level{state="b"})"), 4);

  // A second page with changed variables shows that the callbacks are read at each Render and not
  // once when they are added.
  level = 9;
  count = 12;
  page = promtext::Parse(m.Render());
  EXPECT_EQ(page.Value(R"(kem_test_level{state="a"})"), 9);
  EXPECT_EQ(page.Value("kem_test_events_total"), 12);
}

// Scrapes while other threads count: every page parses and counts only grow.
TEST(Metrics, ScrapeWhileCounting) {
  ops::Metrics m({"/a", "/b"});
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&, t] {
      // Odd threads count on /a, even ones on /b, with codes 200 to 202 and durations from 0 to
      // 0.049 s, so that existing series grow while new ones may still appear.
      for (int i = 0; !stop; ++i) m.ObserveRequest(t % 2 ? "/a" : "/b", 200 + (i % 3), 0.001 * (i % 50));
    });
  double last = 0;
  for (int i = 0; i < 200; ++i) {
    const auto page = promtext::Parse(m.Render());
    ASSERT_TRUE(page.errors.empty());
    // An early page may come before the first request on /a. The fallback of 0 replaces Value's
    // default of -1, which would be below last and fail the comparison.
    const double now = page.Value(R"(kem_http_request_duration_seconds_count{route="/a"})", 0);
    EXPECT_GE(now, last);
    last = now;
  }
  // The workers loop until this flag is set, so join() would never return without it.
  stop = true;
  for (auto& w : workers) w.join();
}

TEST(PoolStats, LeasedIdleAndWaits) {
  db::Pool pool(testenv::ServerConnConfig(), 1, 1);
  std::string err;
  ASSERT_TRUE(pool.Open(&err)) << err;
  EXPECT_EQ(pool.GetStats().idle, 1);
  EXPECT_EQ(pool.GetStats().leased, 0);
  EXPECT_EQ(pool.GetStats().max_open, 1);

  // The lease sits behind a pointer so that it can be given back at a chosen moment, by reset(),
  // while the test goes on.
  auto held = std::make_unique<db::Lease>(pool.Acquire());
  ASSERT_TRUE(*held);
  EXPECT_EQ(pool.GetStats().leased, 1);
  EXPECT_EQ(pool.GetStats().idle, 0);

  // A second caller finds the pool full and waits until the first lease comes back.
  std::thread waiter([&] {
    db::Lease l = pool.Acquire();
    EXPECT_TRUE(l);
  });
  while (pool.GetStats().waits == 0) std::this_thread::yield();
  // Released only after the pool has counted a wait, which proves that the second caller really
  // found no free connection.
  held.reset();
  waiter.join();
  const auto st = pool.GetStats();
  EXPECT_EQ(st.waits, 1u);
  EXPECT_EQ(st.wait_timeouts, 0u);
  EXPECT_EQ(st.leased, 0);
  EXPECT_EQ(st.idle, 1);
}

TEST(RedisFailures, CountsCommandsThatCannotReachRedis) {
  // Making the client succeeds with nothing listening; the failure comes with each command and is
  // counted there, once per command, so two commands give 2.
  cache::Redis down("127.0.0.1:1", "", 0, std::chrono::milliseconds(200));
  EXPECT_FALSE(down.Command({"PING"}));
  EXPECT_FALSE(down.Command({"GET", "k"}));
  EXPECT_EQ(down.failures(), 2u);

  const auto& s = testenv::GetServices();
  cache::Redis up(s.redis_addr, s.redis_password, 0);
  EXPECT_TRUE(up.Command({"PING"}));
  EXPECT_TRUE(up.Command({"GET", "no-such-key-for-failures"}));  // a nil answer is no failure
  EXPECT_EQ(up.failures(), 0u);
}

}  // namespace

// The service against a Redis primary with one replica and three sentinels (Redis_sentinels and
// Redis_master_name set, Redis_address pointing nowhere): it finds the primary through the
// sentinels, follows them when the primary dies or is demoted, and keeps the tokens that had
// reached the replica.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/config.h"
#include "db/mysql.h"
#include "support/sentinel_set.h"
#include "support/test_env.h"
#include "util/json.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kMaster = "kem-primary";
constexpr const char* kPassword = "sentinel-set-pw";

long long Ms(Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

// The service with the set's sentinels in its settings, and an administrator to log in as.
std::unique_ptr<testenv::TestServer> ServiceOn(const testenv::SentinelSet& set) {
  core::Config c = testenv::FreshConfig("kt_sentinel", 13);
  c.Redis_address = "127.0.0.1:1";  // nothing listens there: the sentinels must name the primary
  c.Redis_password = kPassword;
  c.Redis_dbNum = "0";
  c.Redis_sentinels = " " + set.sentinel_list() + " ,";
  c.Redis_master_name = kMaster;
  auto server = std::make_unique<testenv::TestServer>(c);
  EXPECT_TRUE(db::Exec(server->ctx().db(),
                       "INSERT INTO `Admin` (t_uuid, t_name, t_user, t_pass, t__state) VALUES (?, ?, ?, ?, 1)",
                       {std::string("5e471e00-0000-4000-8000-000000000001"), std::string("哨兵管理员"),
                        std::string("sentinel_admin"), std::string("pw-admin")}));
  return server;
}

std::string Login(const testenv::TestServer& s) {
  const auto r = s.Post("/Login_Admin_verification", {{"kem_username", "sentinel_admin"}, {"kem_password", "pw-admin"}});
  return r.value("Code", 0) == 200 ? r["Data"].get<std::string>() : "";
}

// How a token-checked request was answered.
enum class Seen {
  kPassed,       // the envelope with Code 200
  kUnreachable,  // HTTP 503 with Retry-After: 1: the token store could not be asked
  kRefused,      // Code 302 "请重新登录!": the token was refused (a logout, for a browser)
  kOther,        // anything else (no answer, another status or code)
};

const char* Name(Seen s) {
  switch (s) {
    case Seen::kPassed: return "passed";
    case Seen::kUnreachable: return "503";
    case Seen::kRefused: return "302";
    default: return "other";
  }
}

// A request that needs its token looked up in Redis.
Seen CheckToken(const testenv::TestServer& s, const std::string& token) {
  auto c = s.Client();
  const auto r = c->Post("/Device/List", httplib::Headers{{"Cookie", "User_tokey=" + token}}, httplib::Params{});
  if (!r) return Seen::kOther;
  if (r->status == 503 && r->get_header_value("Retry-After") == "1" &&
      r->body == "503 token store unreachable, retry later")
    return Seen::kUnreachable;
  if (r->status != 200) return Seen::kOther;
  const auto env = util::Json::parse(r->body, nullptr, false);
  if (env.is_discarded()) return Seen::kOther;
  if (env.value("Code", 0) == 200) return Seen::kPassed;
  if (env.value("Code", 0) == 302 && env.value("Msg", "") == "请重新登录!") return Seen::kRefused;
  return Seen::kOther;
}

bool TokenWorks(const testenv::TestServer& s, const std::string& token) {
  return CheckToken(s, token) == Seen::kPassed;
}

// Logs in n times and waits until the replica has every token.
std::vector<std::string> TokensOnTheReplica(const testenv::TestServer& s, const testenv::SentinelSet& set, int n) {
  std::vector<std::string> tokens;
  for (int i = 0; i < n; ++i) {
    tokens.push_back(Login(s));
    EXPECT_FALSE(tokens.back().empty());
  }
  const auto acked = set.Node(set.primary_port()).Command({"WAIT", "1", "5000"});
  EXPECT_TRUE(acked && acked->integer >= 1) << "the replica did not acknowledge the writes";
  auto replica = set.Node(set.replica_port());
  for (const auto& t : tokens) EXPECT_EQ(replica.Command({"EXISTS", "redis_Tokey:" + t})->integer, 1) << t;
  return tokens;
}

// Waits up to limit for the sentinels to name port as the primary; the time it happened.
std::optional<Clock::time_point> WaitNamed(const testenv::SentinelSet& set, int port, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (set.NamedPrimaryPort() == port) return Clock::now();
    std::this_thread::sleep_for(milliseconds(20));
  }
  return std::nullopt;
}

TEST(SentinelSettings, ReadFromTheConfigurationAndSplit) {
  const auto c = core::ParseConfig("Redis_sentinels = \"10.0.0.1:26379, 10.0.0.2:26379,,\"\nRedis_master_name = kem\n");
  const auto s = cache::ParseSentinels(c.Redis_sentinels, c.Redis_master_name);
  EXPECT_TRUE(s.enabled());
  EXPECT_EQ(s.addresses, (std::vector<std::string>{"10.0.0.1:26379", "10.0.0.2:26379"}));
  EXPECT_EQ(s.master_name, "kem");

  // Absent keys are not "defaulted" ones, and either key alone leaves the fixed address in use.
  const auto plain = core::ParseConfig("Redis_address = 127.0.0.1:6379\n");
  EXPECT_EQ(std::count(plain.defaulted.begin(), plain.defaulted.end(), "Redis_sentinels"), 0);
  EXPECT_FALSE(cache::ParseSentinels(plain.Redis_sentinels, plain.Redis_master_name).enabled());
  EXPECT_FALSE(cache::ParseSentinels("127.0.0.1:26379", "").enabled());
  EXPECT_FALSE(cache::ParseSentinels(" , ", "kem").enabled());
}

TEST(SentinelFailover, RequestsAnswerAgainAfterThePrimaryIsKilledUnderLoad) {
  testenv::SentinelSet set(kMaster, kPassword);
  ASSERT_TRUE(set.error().empty()) << set.error();
  const auto server = ServiceOn(set);
  const auto tokens = TokensOnTheReplica(*server, set, 8);
  for (const auto& t : tokens) ASSERT_TRUE(TokenWorks(*server, t));

  // Token-checked requests from four clients, each answer stamped.
  struct Answer {
    Clock::time_point at;
    bool ok;
    Seen seen;
  };
  std::mutex mu;
  std::vector<Answer> answers;
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i)
    clients.emplace_back([&, i] {
      for (size_t n = i; !stop; n += 4) {
        const Seen seen = CheckToken(*server, tokens[n % tokens.size()]);
        std::lock_guard lock(mu);
        answers.push_back({Clock::now(), seen == Seen::kPassed, seen});
      }
    });
  std::this_thread::sleep_for(milliseconds(500));

  const auto killed = Clock::now();
  set.KillPrimary();
  const auto failed_over = WaitNamed(set, set.replica_port(), std::chrono::seconds(30));
  // Load goes on until two seconds pass without a failed answer (at most 15 s after the fail-over).
  auto last_failure = [&] {
    std::lock_guard lock(mu);
    Clock::time_point last = killed;
    for (const auto& a : answers)
      if (!a.ok && a.at > last) last = a.at;
    return last;
  };
  const auto give_up = (failed_over ? *failed_over : Clock::now()) + std::chrono::seconds(15);
  while (Clock::now() < give_up && Clock::now() - last_failure() < std::chrono::seconds(2))
    std::this_thread::sleep_for(milliseconds(50));
  stop = true;
  for (auto& t : clients) t.join();
  ASSERT_TRUE(failed_over) << "the sentinels never named the replica";

  // Every token stayed valid throughout: while Redis was out of reach the service said so (503),
  // and never refused one (302), which would have logged its browser out.
  std::map<Seen, size_t> by_kind;
  for (const auto& a : answers) ++by_kind[a.seen];
  EXPECT_EQ(by_kind[Seen::kRefused], 0u) << "valid tokens answered 302 during the fail-over";
  EXPECT_EQ(by_kind[Seen::kOther], 0u);

  size_t before = 0, failed = 0, ok_after = 0;
  std::optional<Clock::time_point> back;  // the first answer after the last failed one
  const auto last_fail = last_failure();
  for (const auto& a : answers) {
    if (a.at < killed) {
      before += a.ok ? 0 : 1;
      continue;
    }
    failed += a.ok ? 0 : 1;
    if (a.ok && a.at > last_fail) {
      ++ok_after;
      if (!back || a.at < *back) back = a.at;
    }
  }
  EXPECT_EQ(before, 0u) << "requests failed before the primary was killed";
  EXPECT_GT(ok_after, 0u);
  const auto recovered = last_fail > *failed_over ? last_fail - *failed_over : Clock::duration::zero();
  EXPECT_LT(recovered, std::chrono::seconds(10));
  std::printf("[ fail-over ] the sentinels named the replica %lld ms after SIGKILL to the primary (as seen by "
              "polling every 20 ms); the last failed request answered %lld ms after the kill, the next one "
              "succeeded %lld ms after the kill; %zu of %zu requests after the kill failed (each fails fast); "
              "answers: %zu %s, %zu %s, %zu %s, %zu %s\n",
              Ms(*failed_over - killed), Ms(last_fail - killed), back ? Ms(*back - killed) : -1LL, failed,
              answers.size(), by_kind[Seen::kPassed], Name(Seen::kPassed), by_kind[Seen::kUnreachable],
              Name(Seen::kUnreachable), by_kind[Seen::kRefused], Name(Seen::kRefused), by_kind[Seen::kOther],
              Name(Seen::kOther));

  // Tokens issued before the fail-over had reached the replica: all still work.
  for (const auto& t : tokens) EXPECT_TRUE(TokenWorks(*server, t)) << t;
  // New tokens go to the new primary.
  const std::string fresh = Login(*server);
  ASSERT_FALSE(fresh.empty());
  EXPECT_TRUE(TokenWorks(*server, fresh));
  EXPECT_EQ(set.Node(set.replica_port()).Command({"EXISTS", "redis_Tokey:" + fresh})->integer, 1);
  const auto ready = server->Client()->Get("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200) << ready->body;
}

// A fail-over the sentinels are asked for: the old primary lives on as a replica, where writes
// would be refused. The service writes to the new primary at once.
TEST(SentinelFailover, WritesGoToTheNewPrimaryWhenTheOldOneIsDemoted) {
  testenv::SentinelSet set(kMaster, kPassword);
  ASSERT_TRUE(set.error().empty()) << set.error();
  const auto server = ServiceOn(set);
  const auto tokens = TokensOnTheReplica(*server, set, 2);

  cache::Redis sentinel(set.sentinel_list().substr(0, set.sentinel_list().find(',')), "", 0);
  const auto asked = sentinel.Command({"SENTINEL", "FAILOVER", kMaster});
  ASSERT_TRUE(asked && !asked->is_error()) << (asked ? asked->str : "no answer");
  ASSERT_TRUE(WaitNamed(set, set.replica_port(), std::chrono::seconds(30)));
  // The sentinels turn the old primary into a replica of the new one some seconds later.
  bool demoted = false;
  for (int i = 0; i < 1500 && !demoted; ++i) {
    const auto info = set.Node(set.primary_port()).Command({"INFO", "replication"});
    demoted = info && info->str.find("role:slave") != std::string::npos;
    if (!demoted) std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_TRUE(demoted);

  for (const auto& t : tokens) EXPECT_TRUE(TokenWorks(*server, t)) << t;
  const std::string fresh = Login(*server);
  ASSERT_FALSE(fresh.empty());
  EXPECT_TRUE(TokenWorks(*server, fresh));
  EXPECT_EQ(set.Node(set.replica_port()).Command({"EXISTS", "redis_Tokey:" + fresh})->integer, 1);
}

// Without sentinels in its settings the service keeps to its one Redis address. While that Redis
// answers nothing (stopped: each command times out) or is gone (connection refused), every token
// check that had to ask it is answered 503, whatever the token; once it answers again the same
// token passes. A token Redis does answer as unknown is refused as always, and an empty token is
// refused without asking.
TEST(TokenStoreOutage, StalledOrGoneRedisIs503AndTheSameTokenPassesAfter) {
  testenv::SentinelSet set(kMaster, kPassword);
  ASSERT_TRUE(set.error().empty()) << set.error();
  core::Config c = testenv::FreshConfig("kt_sentinel_fixed", 14);
  c.Redis_address = "127.0.0.1:" + std::to_string(set.primary_port());
  c.Redis_password = kPassword;
  c.Redis_dbNum = "0";
  auto server = std::make_unique<testenv::TestServer>(c);
  ASSERT_TRUE(db::Exec(server->ctx().db(),
                       "INSERT INTO `Admin` (t_uuid, t_name, t_user, t_pass, t__state) VALUES (?, ?, ?, ?, 1)",
                       {std::string("5e471e00-0000-4000-8000-000000000002"), std::string("固定管理员"),
                        std::string("sentinel_admin"), std::string("pw-admin")}));
  const std::string token = Login(*server);
  ASSERT_FALSE(token.empty());

  struct Phase {
    const char* label;
    std::function<void()> enter;
    Seen valid, unknown;
  };
  const Phase phases[] = {
      {"answering", [] {}, Seen::kPassed, Seen::kRefused},
      {"stopped", [&] { set.PausePrimary(); }, Seen::kUnreachable, Seen::kUnreachable},
      {"resumed", [&] { set.ResumePrimary(); }, Seen::kPassed, Seen::kRefused},
      {"killed", [&] { set.KillPrimary(); }, Seen::kUnreachable, Seen::kUnreachable},
  };
  for (const auto& p : phases) {
    SCOPED_TRACE(p.label);
    p.enter();
    // The valid token's answer settles within seconds (a resumed primary may first resync as the
    // sentinels' replica); whatever comes before is never a refusal.
    std::map<Seen, int> seen;
    Seen last = Seen::kOther;
    for (const auto end = Clock::now() + std::chrono::seconds(15); Clock::now() < end && last != p.valid;) {
      last = CheckToken(*server, token);
      ++seen[last];
      if (last != p.valid) std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_EQ(Name(last), std::string(Name(p.valid)));
    EXPECT_EQ(seen[Seen::kRefused], 0) << "the valid token was refused";
    EXPECT_EQ(seen[Seen::kOther], 0);
    EXPECT_EQ(Name(CheckToken(*server, "5e471e00-0000-4000-8000-00000000dead")), std::string(Name(p.unknown)));
    EXPECT_EQ(Name(CheckToken(*server, "")), std::string(Name(Seen::kRefused)));
  }
}

}  // namespace

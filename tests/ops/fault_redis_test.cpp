// The service with a faulty network between it and Redis: every Redis connection of the service
// (the token store and the record caches) goes through a testenv::FaultProxy, MariaDB is reached
// directly. Tokens are written straight into Redis, bypassing the proxy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "account/account_model.h"
#include "cache/redis.h"
#include "db/mapper.h"
#include "support/fault_proxy.h"
#include "support/test_env.h"
#include "util/json.h"
#include "util/random.h"

namespace {

using std::chrono::milliseconds;

constexpr const char* kDb = "kt_faults_redis";
constexpr int kRedisDb = 41;
constexpr const char* kUnreachableBody = "503 token store unreachable, retry later";

testenv::FaultProxy& Proxy() {
  static auto* p = new testenv::FaultProxy(testenv::GetServices().redis_addr);
  return *p;
}

testenv::TestServer& Srv() {
  static auto* s = [] {
    core::Config c = testenv::FreshConfig(kDb, kRedisDb);
    c.Redis_address = Proxy().address();
    return new testenv::TestServer(c);
  }();
  return *s;
}

// Redis itself, for the tokens.
cache::Redis& Direct() {
  static auto* r = new cache::Redis(testenv::GetServices().redis_addr, testenv::GetServices().redis_password, kRedisDb);
  return *r;
}

struct Answer {
  bool answered = false;
  int status = 0;
  std::string retry_after, body;
  util::Json json;
};

Answer PostList(const std::string& token) {
  httplib::Client c("127.0.0.1", Srv().port());
  c.set_connection_timeout(2, 0);
  c.set_read_timeout(10, 0);
  const auto r = c.Post("/Device/List", {{"Cookie", "User_tokey=" + token}}, httplib::Params{});
  Answer a;
  if (!r) return a;
  a.answered = true;
  a.status = r->status;
  a.retry_after = r->get_header_value("Retry-After");
  a.body = r->body;
  a.json = util::Json::parse(r->body, nullptr, false);
  return a;
}

bool Passes(const Answer& a) { return a.answered && a.status == 200 && a.json.is_object() && a.json["Code"] == 200; }

class RedisFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Heal();
    Srv().Reset();
    account::Admin a;
    a.T_uuid = util::NewUuid();
    a.T_name = a.T_user = "redis_faults";
    a.T_State = 1;
    ASSERT_TRUE(db::Insert(Srv().ctx().db(), account::AdminTable(), a));
    token_ = util::NewUuid();
    ASSERT_TRUE(Direct().Command({"SETEX", "redis_Tokey:" + token_, "86400", a.T_uuid}));
  }
  void TearDown() override { Heal(); }
  static void Heal() {
    Proxy().Resume();
    Proxy().Refuse(false);
    Proxy().SetLatency(milliseconds(0));
  }
  std::string token_;
};

// The token store out of reach in each way a network fails: every check of a valid token is HTTP
// 503 with Retry-After: 1 and the plain-text body (never Code 302, which would end a session that is
// still valid), and the same token passes once the proxy forwards again.
TEST_F(RedisFaultTest, UnreachableTokenStoreIs503AndTheTokenWorksAgain) {
  std::atomic<bool> resetting{false};
  std::thread resetter;
  struct Fault {
    const char* label;
    std::function<void()> begin, end;
  };
  const Fault faults[] = {
      {"connections reset and reconnects refused",
       [] {
         Proxy().Refuse(true);
         Proxy().ResetAll();
       },
       [] { Proxy().Refuse(false); }},
      {"the store stalls (no byte moves, nothing closes)", [] { Proxy().Stall(); }, [] { Proxy().Resume(); }},
      {"every exchange reset before its answer",
       [&] {
         // Each command waits 300 ms in the proxy, and every connection is reset each 100 ms.
         Proxy().SetLatency(milliseconds(300));
         resetting = true;
         resetter = std::thread([&] {
           while (resetting) {
             Proxy().ResetAll();
             std::this_thread::sleep_for(milliseconds(100));
           }
         });
       },
       [&] {
         resetting = false;
         resetter.join();
         Proxy().SetLatency(milliseconds(0));
       }},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.label);
    ASSERT_TRUE(Passes(PostList(token_)));
    f.begin();
    for (int i = 0; i < 3; ++i) {
      const Answer a = PostList(token_);
      ASSERT_TRUE(a.answered) << "no answer within the client's 10 s";
      EXPECT_EQ(a.status, 503) << a.body;
      EXPECT_EQ(a.retry_after, "1");
      EXPECT_EQ(a.body, kUnreachableBody);
    }
    f.end();
    // Connections the fault left behind may fail one more check each (503 again, never 302).
    Answer after;
    for (int i = 0; i < 10; ++i) {
      after = PostList(token_);
      ASSERT_TRUE(after.answered);
      if (Passes(after)) break;
      EXPECT_EQ(after.status, 503) << after.body;
      std::this_thread::sleep_for(milliseconds(200));
    }
    EXPECT_TRUE(Passes(after)) << after.status << " " << after.body;
  }
}

}  // namespace

// Token checks against a token store that answers and against one that cannot be asked: a token
// Redis does not know is refused with Code 302, while a store out of reach is HTTP 503 with
// Retry-After: 1 and never looks like a logout. (A store lost while the service runs, and a
// Sentinel fail-over, are in tests/sentinel/.)
#include <string>

#include "account/token.h"
#include "account_env.h"
#include "util/result.h"

namespace accttest {
namespace {

constexpr const char* kUnreachableBody = "503 token store unreachable, retry later";

// The service with its Redis settings pointing at a port nothing listens on: every record cache,
// the token store among them, stays closed from start-up on.
testenv::TestServer& NoStore() {
  static testenv::TestServer* srv = [] {
    core::Config c = testenv::FreshConfig("kt_account_nostore", 8);
    c.Redis_address = "127.0.0.1:1";
    return new testenv::TestServer(c);
  }();
  return *srv;
}

struct Answer {
  int status = 0;
  std::string retry_after, content_type, body;
};

Answer PostList(testenv::TestServer& s, const std::string& token, bool as_cookie) {
  auto c = s.Client();
  httplib::Headers headers;
  httplib::Params params;
  if (as_cookie) headers.emplace("Cookie", "User_tokey=" + token);
  else params.emplace("User_tokey", token);
  const auto r = c->Post("/Device/List", headers, params);
  if (!r) return {};
  return {r->status, r->get_header_value("Retry-After"), r->get_header_value("Content-Type"), r->body};
}

// Whatever Redis answers is an answer: each of these is found or refused, never "could not ask".
TEST(TokenStore, AnswersFromRedisAreNeverUnreachable) {
  const std::string name = Fresh("store_adm");
  MakeAdmin(name, "pw");
  const std::string token = Login("/Login_Admin_verification", name, "pw").body["Data"];
  Srv().redis().Command({"SETEX", "redis_Tokey:store_orphan", "100", util::NewUuid()});
  Srv().redis().Command({"SETEX", "redis_Tokey:store_blank", "100", ""});
  Srv().redis().Command({"DEL", "redis_Tokey:store_listed"});
  Srv().redis().Command({"RPUSH", "redis_Tokey:store_listed", "x"});  // GET answers WRONGTYPE
  struct Case {
    const char* label;
    std::string token;
    bool passes;
  };
  const Case cases[] = {
      {"live token", token, true},
      {"empty token (not asked)", "", false},
      {"never issued", util::NewUuid(), false},
      {"uuid without an account", "store_orphan", false},
      {"empty uuid stored", "store_blank", false},
      {"a list under the token's key", "store_listed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto admin = account::Verification_Admin(Ctx().db(), Ctx().tokens, c.token);
    EXPECT_EQ(admin.ok(), c.passes);
    if (!c.passes) {
      EXPECT_TRUE(admin.Is(util::Failure::kNotFound)) << util::FailureName(admin.failure());
    }
    const auto user = account::Verification(Ctx().db(), Ctx().tokens, c.token);  // no user has it
    EXPECT_TRUE(user.Is(util::Failure::kNotFound));
    std::string value;
    const auto found = Ctx().tokens.Find(c.token, &value);
    EXPECT_NE(found, cache::RecordCache::Lookup::kUnreachable);
  }
  // Over HTTP, a refused token keeps today's envelope byte for byte.
  const Answer refused = PostList(Srv(), util::NewUuid(), false);
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body, "{\n  \"Code\": 302,\n  \"Msg\": \"请重新登录!\",\n  \"Data\": null\n}");
}

TEST(TokenStore, ClosedSinceStartUpAnswers503NotALogout) {
  // The checks themselves: a connection failure for any token that had to be looked up.
  for (const std::string& token : {util::NewUuid(), std::string("not-a-uuid")}) {
    SCOPED_TRACE(token);
    EXPECT_TRUE(account::Verification_Admin(NoStore().ctx().db(), NoStore().ctx().tokens, token)
                    .Is(util::Failure::kConnection));
    EXPECT_TRUE(account::Verification(NoStore().ctx().db(), NoStore().ctx().tokens, token).Is(util::Failure::kConnection));
    std::string value = "untouched";
    EXPECT_EQ(NoStore().ctx().tokens.Find(token, &value), cache::RecordCache::Lookup::kUnreachable);
    EXPECT_EQ(value, "untouched");
  }
  EXPECT_TRUE(account::Verification_Admin(NoStore().ctx().db(), NoStore().ctx().tokens, "").Is(util::Failure::kNotFound))
      << "an empty token is refused without asking the store";

  // Over HTTP, the token sent either way: the transport's 503, on an admin and a user route.
  for (const bool as_cookie : {false, true}) {
    SCOPED_TRACE(as_cookie ? "cookie" : "parameter");
    const Answer a = PostList(NoStore(), util::NewUuid(), as_cookie);
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.retry_after, "1");
    EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(a.body, kUnreachableBody);
  }
  auto c = NoStore().Client();
  const auto user_route = c->Post("/UserTask/List", httplib::Params{{"User_tokey", util::NewUuid()}});
  ASSERT_TRUE(user_route);
  EXPECT_EQ(user_route->status, 503);
  EXPECT_EQ(user_route->body, kUnreachableBody);
  // Without a token there is nothing to look up: the failed check as always.
  const Answer none = PostList(NoStore(), "", false);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\n  \"Code\": 302,\n  \"Msg\": \"请重新登录!\",\n  \"Data\": null\n}");
}

}  // namespace
}  // namespace accttest

// Logins, the token store and the two token checks, over HTTP against MariaDB and Redis.
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>
#include <tuple>

#include "account/account_controller.h"
#include "account/token.h"
#include "account_env.h"
#include "db/mysql.h"
#include "util/json.h"
#include "util/work_gate.h"

namespace accttest {
namespace {

TEST(TokenCookie, OneHourWithMatchingExpires) {
  EXPECT_EQ(account::TokenCookie("tok", 0),
            "User_tokey=tok; Path=/; Expires=Thu, 01 Jan 1970 01:00:00 GMT; Max-Age=3600");
  EXPECT_EQ(account::TokenCookie("tok", 1622505909),  // 2021-06-01 00:05:09 UTC
            "User_tokey=tok; Path=/; Expires=Tue, 01 Jun 2021 01:05:09 GMT; Max-Age=3600");
}

TEST(Passwords, HashAndPlainValues) {
  const std::string h = account::HashPassword("s3cret");
  ASSERT_EQ(h.rfind("$argon2id$", 0), 0u);
  EXPECT_NE(h, account::HashPassword("s3cret"));  // salted
  EXPECT_TRUE(account::PasswordMatches(h, "s3cret"));
  EXPECT_FALSE(account::PasswordMatches(h, "s3cre"));
  EXPECT_FALSE(account::PasswordMatches(h, ""));
  // Plain values kept by hand: exact, whole-text equality.
  EXPECT_TRUE(account::PasswordMatches("plain", "plain"));
  EXPECT_FALSE(account::PasswordMatches("plain", "Plain"));
  EXPECT_FALSE(account::PasswordMatches("plain", "plain "));
  EXPECT_FALSE(account::PasswordMatches("plain", "plai"));
  EXPECT_FALSE(account::PasswordMatches("plain", std::string("plain\0", 6)));
  // No password set (empty or NULL column): nothing matches, not even the empty text.
  EXPECT_FALSE(account::PasswordMatches("", ""));
}

// Both logins: who may log in, what a success hands out and stores, what a failure leaves.
TEST(Login, OutcomesTokensAndLogEntries) {
  enum class Kind { Admin, AdminPlainRow, User };
  struct Case {
    const char* label;
    Kind kind;
    int32_t state;
    bool right_password;
    bool want_ok;
  };
  const Case cases[] = {
      {"admin", Kind::Admin, 1, true, true},
      {"admin wrong password", Kind::Admin, 1, false, false},
      {"admin state 0", Kind::Admin, 0, true, false},
      {"admin state 2", Kind::Admin, 2, true, false},
      {"admin row inserted by hand, plain password", Kind::AdminPlainRow, 1, true, true},
      {"admin row by hand, wrong password", Kind::AdminPlainRow, 1, false, false},
      {"user", Kind::User, 1, true, true},
      {"user wrong password", Kind::User, 1, false, false},
      {"user state 0 still logs in", Kind::User, 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = Fresh("login");
    const std::string pass = "Pw-" + name;
    std::string uuid = util::NewUuid();
    if (c.kind == Kind::Admin) {
      uuid = MakeAdmin(name, pass, c.state).T_uuid;
    } else if (c.kind == Kind::AdminPlainRow) {
      ASSERT_TRUE(db::Exec(Ctx().db(),
                           "INSERT INTO `Admin` (t_uuid, t_name, t_user, t_pass, t__state) VALUES (?, ?, ?, ?, ?)",
                           {uuid, std::string("Hand"), name, pass, int64_t{c.state}}));
    } else {
      uuid = MakeUser(name, pass, c.state).T_uuid;
    }
    const bool admin = c.kind != Kind::User;
    const std::string path = admin ? "/Login_Admin_verification" : "/Login_verification";
    const auto r = Login(path, name, c.right_password ? pass : pass + "x");
    const auto logs = LogsOf(uuid);

    if (!c.want_ok) {
      EXPECT_EQ(r.body, util::Json::parse(R"({"Code":202,"Msg":"E!","Data":null})"));
      EXPECT_EQ(r.set_cookie, "");
      EXPECT_TRUE(logs.empty());
      continue;
    }
    ASSERT_EQ(r.body["Code"], 200);
    EXPECT_EQ(r.body["Msg"], "OK!");
    const std::string token = r.body["Data"].get<std::string>();
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_TRUE(std::regex_match(
        r.set_cookie,
        std::regex("User_tokey=" + token + "; Path=/; Expires=[A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT; Max-Age=3600")))
        << r.set_cookie;

    const std::string key = "redis_Tokey:" + token;
    EXPECT_EQ(Srv().redis().Command({"GET", key})->str, uuid);  // plain text, not JSON
    const long long ttl = Srv().redis().Command({"TTL", key})->integer;
    EXPECT_LE(ttl, 86400);
    EXPECT_GT(ttl, 86400 - 60);

    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].Logs_class, "登陆");
    EXPECT_EQ(logs[0].Logs_Title, admin ? "管理员登陆" : "用户登陆");
    EXPECT_EQ(logs[0].Logs_Txt, "");

    // The token passes its own check and only that one.
    EXPECT_EQ(account::Verification_Admin(Ctx().db(), Ctx().tokens, token).ok(), admin);
    EXPECT_EQ(account::Verification(Ctx().db(), Ctx().tokens, token).ok(), !admin);
  }
}

TEST(Login, EveryLoginMakesAnotherLiveToken) {
  const std::string name = Fresh("twice");
  const auto a = MakeAdmin(name, "pw");
  const std::string t1 = Login("/Login_Admin_verification", name, "pw").body["Data"];
  const std::string t2 = Login("/Login_Admin_verification", name, "pw").body["Data"];
  EXPECT_NE(t1, t2);
  for (const auto& t : {t1, t2}) {
    const auto who = account::Verification_Admin(Ctx().db(), Ctx().tokens, t);
    ASSERT_TRUE(who);
    EXPECT_EQ(who->T_uuid, a.T_uuid);
  }
}

TEST(TokenCheck, RejectsWhatIsNotALiveTokenOfThatKind) {
  const std::string admin_name = Fresh("adm");
  const auto admin = MakeAdmin(admin_name, "pw");
  const std::string admin_token = Login("/Login_Admin_verification", admin_name, "pw").body["Data"];

  // Empty and unknown tokens.
  EXPECT_FALSE(account::Verification_Admin(Ctx().db(), Ctx().tokens, ""));
  EXPECT_FALSE(account::Verification(Ctx().db(), Ctx().tokens, ""));
  EXPECT_FALSE(account::Verification_Admin(Ctx().db(), Ctx().tokens, util::NewUuid()));

  // A stored token whose uuid has no account.
  Srv().redis().Command({"SETEX", "redis_Tokey:orphan", "100", util::NewUuid()});
  EXPECT_FALSE(account::Verification_Admin(Ctx().db(), Ctx().tokens, "orphan"));
  EXPECT_FALSE(account::Verification(Ctx().db(), Ctx().tokens, "orphan"));

  // An administrator who may no longer log in keeps the token issued before.
  ASSERT_TRUE(db::Exec(Ctx().db(), "UPDATE `Admin` SET t__state = 0 WHERE ID = ?", {admin.Id}));
  EXPECT_TRUE(account::Verification_Admin(Ctx().db(), Ctx().tokens, admin_token));
  EXPECT_EQ(Login("/Login_Admin_verification", admin_name, "pw").body["Code"], 202);

  // A key of another kind under a token's name is no token (GET answers an error), and the
  // connection that read it serves the next check.
  Srv().redis().Command({"RPUSH", "redis_Tokey:listed", "x"});
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(account::Verification_Admin(Ctx().db(), Ctx().tokens, "listed"));
  EXPECT_TRUE(account::Verification_Admin(Ctx().db(), Ctx().tokens, admin_token));

  // The check never extends the lifetime.
  Srv().redis().Command({"EXPIRE", "redis_Tokey:" + admin_token, "50"});
  EXPECT_TRUE(account::Verification_Admin(Ctx().db(), Ctx().tokens, admin_token));
  EXPECT_LE(Srv().redis().Command({"TTL", "redis_Tokey:" + admin_token})->integer, 50);
}

// The cookie User_tokey wins over the parameter whenever it is not empty.
TEST(TokenCheck, CookieBeatsParameterOnlyWhenNotEmpty) {
  const std::string good = AdminToken();
  const std::string dead = util::NewUuid();  // never issued (or expired)
  struct Case {
    const char* label;
    std::string cookie_header;  // "" = no cookie header
    std::string param;
    int want;
  };
  const Case cases[] = {
      {"valid parameter, dead cookie", "User_tokey=" + dead, good, 302},
      {"valid parameter, empty cookie", "User_tokey=", good, 200},
      {"valid parameter, no cookie", "", good, 200},
      {"valid cookie, dead parameter", "User_tokey=" + good, dead, 200},
      {"valid cookie among others", "a=1; User_tokey=" + good + "; b=2", "", 200},
      {"nothing", "", "", 302},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    httplib::Headers headers;
    if (!c.cookie_header.empty()) headers.emplace("Cookie", c.cookie_header);
    httplib::Params params;
    if (!c.param.empty()) params.emplace("User_tokey", c.param);
    auto res = Srv().Client()->Post("/User/List", headers, params);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    const auto body = util::Json::parse(res->body);
    EXPECT_EQ(body["Code"], c.want);
    if (c.want == 302) {
      EXPECT_EQ(body, util::Json::parse(R"({"Code":302,"Msg":"请重新登录!","Data":null})"));
    }
  }
}

TEST(TokenCheck, DeletedUsersTokenFails) {
  const std::string name = Fresh("gone");
  const auto u = MakeUser(name, "pw");
  const std::string token = Login("/Login_verification", name, "pw").body["Data"];
  ASSERT_TRUE(account::Verification(Ctx().db(), Ctx().tokens, token));
  EXPECT_EQ(Srv().Post("/User/Del", {{"T_uuid", u.T_uuid}}, AdminToken())["Code"], 200);
  EXPECT_FALSE(account::Verification(Ctx().db(), Ctx().tokens, token));
  EXPECT_EQ(Srv().redis().Command({"EXISTS", "redis_Tokey:" + token})->integer, 1);  // left to expire
}

// New hashes are argon2id at 19 MiB and 2 passes; hashes stored with other parameters (libsodium's
// interactive limits, argon2i) verify by the parameters written in them, also through a login,
// which then stores the password again at today's parameters.
TEST(Passwords, NewParametersAndOldHashesStillVerify) {
  EXPECT_EQ(account::HashPassword("pw").rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u);

  char interactive[crypto_pwhash_STRBYTES];
  ASSERT_EQ(crypto_pwhash_str_alg(interactive, "old-pw", 6, crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                  crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13),
            0);
  char argon2i[crypto_pwhash_STRBYTES];
  ASSERT_EQ(crypto_pwhash_argon2i_str(argon2i, "old-pw", 6, 3, 8u * 1024 * 1024), 0);
  for (const std::string& stored : {std::string(interactive), std::string(argon2i)}) {
    SCOPED_TRACE(stored.substr(0, 30));
    EXPECT_TRUE(account::PasswordMatches(stored, "old-pw"));
    EXPECT_FALSE(account::PasswordMatches(stored, "old-pw "));
    account::Admin a;
    a.T_uuid = util::NewUuid();
    a.T_user = Fresh("oldhash");
    a.T_pass = stored;
    a.T_State = 1;
    ASSERT_TRUE(db::Insert(Ctx().db(), account::AdminTable(), a));
    EXPECT_TRUE(account::NeedsRehash(stored));
    EXPECT_EQ(Login("/Login_Admin_verification", a.T_user, "old-pw").body["Code"], 200);
    // The login stored the password again at today's parameters; it still logs in.
    const auto row = account::Read_Admin_ByT_uuid(Ctx().db(), a.T_uuid);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->T_pass.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u);
    EXPECT_FALSE(account::NeedsRehash(row->T_pass));
    EXPECT_EQ(Login("/Login_Admin_verification", a.T_user, "old-pw").body["Code"], 200);
  }
  // A wrong password changes nothing; a row kept in plain form stays as it is.
  EXPECT_FALSE(account::NeedsRehash(account::HashPassword("x")));
  const std::string hand = Fresh("plainrow");
  const std::string uuid = util::NewUuid();
  ASSERT_TRUE(db::Exec(Ctx().db(), "INSERT INTO `Admin` (t_uuid, t_user, t_pass, t__state) VALUES (?, ?, ?, 1)",
                       {uuid, hand, std::string("plain-pw")}));
  EXPECT_EQ(Login("/Login_Admin_verification", hand, "plain-pw").body["Code"], 200);
  EXPECT_EQ(account::Read_Admin_ByT_uuid(Ctx().db(), uuid)->T_pass, "plain-pw");
}

struct RawReply {
  int status = 0;
  std::string retry_after, content_type, body;
};
RawReply RawLogin(const std::string& path, const std::string& user, const std::string& pass) {
  auto res = Srv().Client()->Post(path.c_str(), httplib::Params{{"kem_username", user}, {"kem_password", pass}});
  if (!res) return {};
  return {res->status, res->get_header_value("Retry-After"), res->get_header_value("Content-Type"),
          res->body};
}

// Restores the start-up bounds of the password gate when a test is done with it.
struct GateBounds {
  GateBounds(int slots, int queue, std::chrono::milliseconds wait) {
    Ctx().password_checks.Configure(slots, queue, wait);
  }
  ~GateBounds() { Ctx().password_checks.Configure(util::CoresLessOne(), 8, std::chrono::seconds(10)); }
};

// With every hash slot taken, a login beyond the queue, or one that waits past its bound, is
// answered 503 with Retry-After in plain text, before any token is made; a login without any
// stored hash to check (unknown account) needs no slot. Once the slot is free, logins succeed.
TEST(LoginLoad, BusyPasswordChecksAnswer503WithRetryAfter) {
  const std::string admin = Fresh("busy_admin");
  MakeAdmin(admin, "pw-a");
  const std::string user = Fresh("busy_user");
  MakeUser(user, "pw-u");
  struct Case {
    const char* label;
    int queue;
    std::chrono::milliseconds wait;
  };
  const Case cases[] = {{"queue full", 0, std::chrono::seconds(10)},
                        {"waited too long", 4, std::chrono::milliseconds(50)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const GateBounds bounds(1, c.queue, c.wait);
    const int64_t refused_before = Ctx().password_checks.Snapshot().refused;
    const auto keys_before = Srv().redis().Command({"DBSIZE"})->integer;
    ASSERT_EQ(Ctx().password_checks.Enter(), util::WorkGate::Entry::Granted);
    {
      const util::WorkGate::Slot held(&Ctx().password_checks);
      for (const auto& [path, name, pass] :
           {std::tuple{"/Login_Admin_verification", admin, "pw-a"},
            std::tuple{"/Login_verification", user, "pw-u"}}) {
        SCOPED_TRACE(path);
        const auto r = RawLogin(path, name, pass);
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.retry_after, "1");
        EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
        EXPECT_TRUE(util::Json::parse(r.body, nullptr, false).is_discarded()) << r.body;
      }
      // Unknown account: checked against a dummy hash like any other, so answered alike.
      EXPECT_EQ(RawLogin("/Login_Admin_verification", Fresh("nobody"), "x").status, 503);
    }
    EXPECT_EQ(Ctx().password_checks.Snapshot().refused, refused_before + 3);
    EXPECT_EQ(Srv().redis().Command({"DBSIZE"})->integer, keys_before);  // no token made
    EXPECT_EQ(Login("/Login_Admin_verification", admin, "pw-a").body["Code"], 200);
    EXPECT_EQ(Login("/Login_verification", user, "pw-u").body["Code"], 200);
  }
}

// Many logins at once never hash more than the slots allow; with room in the queue every one of
// them gets its token.
TEST(LoginLoad, ConcurrentLoginsStayWithinTheSlots) {
  const std::string name = Fresh("crowd");
  MakeAdmin(name, "crowd-pw");
  const GateBounds bounds(2, 64, std::chrono::seconds(30));
  constexpr int kLogins = 12;
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < kLogins; ++i)
    clients.emplace_back([&] {
      if (Login("/Login_Admin_verification", name, "crowd-pw").body["Code"] == 200) ++ok;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), kLogins);
  const auto stats = Ctx().password_checks.Snapshot();
  EXPECT_GE(stats.peak_running, 1);
  EXPECT_LE(stats.peak_running, 2);
  EXPECT_EQ(stats.running, 0);
  EXPECT_EQ(stats.waiting, 0);
}

}  // namespace
}  // namespace accttest

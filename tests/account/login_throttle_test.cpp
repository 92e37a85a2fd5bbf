// Failed-login counts: per name and client address, per address across names, what a success
// clears, the client address behind a trusted proxy, and the system-log line of each throttle.
#include <chrono>

#include "account/login_throttle.h"
#include "account_env.h"
#include "util/json.h"
#include "util/work_gate.h"

namespace accttest {
namespace {

const util::Json kRefused = util::Json::parse(R"({"Code":202,"Msg":"E!","Data":null})");

// Settings a test changes, put back when it ends.
struct Settings {
  Settings() : saved(Ctx().config) { Ctx().trusted_proxies = http::TrustedProxies("127.0.0.1"); }
  ~Settings() {
    Ctx().config = saved;
    Ctx().trusted_proxies = http::TrustedProxies();
  }
  core::Config saved;
};

// A login from `client`: the test's connection comes from 127.0.0.1, and X-Forwarded-For names the
// client as a proxy on that address would (empty: no header).
struct Reply {
  int status = 0;
  util::Json body;
  std::string cookie;
};
Reply LoginFrom(const std::string& client, const std::string& path, const std::string& user, const std::string& pass) {
  httplib::Headers headers;
  if (!client.empty()) headers.emplace("X-Forwarded-For", client);
  auto res = Srv().Client()->Post(path.c_str(), headers,
                                  httplib::Params{{"kem_username", user}, {"kem_password", pass}});
  if (!res) return {};
  return {res->status, util::Json::parse(res->body, nullptr, false), res->get_header_value("Set-Cookie")};
}

std::vector<oplog::Logs> ThrottleLogs() {
  db::ListArgs args;
  args.where = db::Cond::Eq("Logs_Title", std::string("登陆失败次数过多"));
  args.order = {"Id"};
  return db::List(Ctx().db(), oplog::LogsTable(), args).value_or(std::vector<oplog::Logs>{});
}

// Five wrong passwords for one name from one client: that client is refused even with the right
// password (the reply of a wrong one, no hash checked); another client behind the same proxy
// logs in; the throttle start is in the system log once, without the password.
TEST(LoginThrottle, NameAndAddressBoundRefusesThatClientOnly) {
  const Settings settings;
  for (const char* path : {"/Login_Admin_verification", "/Login_verification"}) {
    SCOPED_TRACE(path);
    const std::string name = Fresh("guessed");
    const bool admin = std::string(path) == "/Login_Admin_verification";
    if (admin) MakeAdmin(name, "right-pw"); else MakeUser(name, "right-pw");
    const size_t logs_before = ThrottleLogs().size();
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(LoginFrom("198.51.100.7", path, name, "wrong-pw-" + std::to_string(i)).body, kRefused);

    // Refused without a hash: with every hash slot taken a checked login would get 503.
    {
      Ctx().password_checks.Configure(1, 0, std::chrono::seconds(10));
      ASSERT_EQ(Ctx().password_checks.Enter(), util::WorkGate::Entry::Granted);
      const util::WorkGate::Slot held(&Ctx().password_checks);
      const auto r = LoginFrom("198.51.100.7", path, name, "right-pw");
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, kRefused);
      EXPECT_EQ(r.cookie, "");
      // The same name with trailing spaces shares the count.
      EXPECT_EQ(LoginFrom("198.51.100.7", path, name + "  ", "right-pw").body, kRefused);
    }
    Ctx().password_checks.Configure(util::CoresLessOne(), 8, std::chrono::seconds(10));
    EXPECT_EQ(LoginFrom("198.51.100.7", path, name, "right-pw").body, kRefused);

    // Another client behind the proxy, and the proxy's own address, are counted apart.
    EXPECT_EQ(LoginFrom("198.51.100.8", path, name, "right-pw").body["Code"], 200);
    EXPECT_EQ(LoginFrom("", path, name, "right-pw").body["Code"], 200);

    const auto logs = ThrottleLogs();
    ASSERT_EQ(logs.size(), logs_before + 1);
    EXPECT_EQ(logs.back().Logs_class, "登陆");
    EXPECT_NE(logs.back().Logs_Txt.find(name), std::string::npos) << logs.back().Logs_Txt;
    EXPECT_NE(logs.back().Logs_Txt.find("198.51.100.7"), std::string::npos) << logs.back().Logs_Txt;
    EXPECT_EQ(logs.back().Logs_Txt.find("pw"), std::string::npos) << logs.back().Logs_Txt;
  }
}

// A success clears its own count, so four mistakes and a success leave a fresh five.
TEST(LoginThrottle, SuccessClearsTheNameAndAddressCount) {
  const Settings settings;
  const std::string name = Fresh("typo");
  MakeAdmin(name, "pw");
  const std::string path = "/Login_Admin_verification";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(LoginFrom("198.51.100.20", path, name, "x").body, kRefused);
  EXPECT_EQ(LoginFrom("198.51.100.20", path, name, "pw").body["Code"], 200);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(LoginFrom("198.51.100.20", path, name, "x").body, kRefused);
  EXPECT_EQ(LoginFrom("198.51.100.20", path, name, "pw").body["Code"], 200);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(LoginFrom("198.51.100.20", path, name, "x").body, kRefused);
  EXPECT_EQ(LoginFrom("198.51.100.20", path, name, "pw").body, kRefused);
}

// Failures across names add up per address: beyond the bound that address is refused for every
// name, and other addresses are not.
TEST(LoginThrottle, AddressBoundAcrossNames) {
  const Settings settings;
  Ctx().config.Login_FailuresPerAddress = 6;
  const std::string name = Fresh("victim");
  MakeUser(name, "pw");
  const size_t logs_before = ThrottleLogs().size();
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(LoginFrom("203.0.113.5", "/Login_verification", Fresh("spray"), "x").body, kRefused);
  EXPECT_EQ(LoginFrom("203.0.113.5", "/Login_verification", name, "pw").body, kRefused);
  EXPECT_EQ(LoginFrom("203.0.113.5", "/Login_Admin_verification", Fresh("other"), "x").body, kRefused);
  EXPECT_EQ(LoginFrom("203.0.113.6", "/Login_verification", name, "pw").body["Code"], 200);
  const auto logs = ThrottleLogs();
  ASSERT_EQ(logs.size(), logs_before + 1);
  EXPECT_NE(logs.back().Logs_Txt.find("203.0.113.5"), std::string::npos);

  // The counts live in Redis with the window as their lifetime.
  account::LoginThrottle t(Ctx().db(), Ctx().login_failures, Ctx().config, "User", name, "203.0.113.5");
  const long long ttl = Srv().redis().Command({"TTL", "redis_LoginFail:" + t.address_key()})->integer;
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 900);
}

// Without the proxy among the trusted ones its header is not believed: every client counts under
// the peer's address. Bound 0 turns a count off.
TEST(LoginThrottle, UntrustedForwardedForAndBoundsOff) {
  const Settings settings;
  Ctx().trusted_proxies = http::TrustedProxies();
  const std::string name = Fresh("shared");
  MakeAdmin(name, "pw");
  const std::string path = "/Login_Admin_verification";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(LoginFrom("198.51.100." + std::to_string(i), path, name, "x").body, kRefused);
  EXPECT_EQ(LoginFrom("198.51.100.99", path, name, "pw").body, kRefused);

  Ctx().config.Login_FailuresPerName = 0;
  EXPECT_EQ(LoginFrom("", path, name, "pw").body["Code"], 200);
}

}  // namespace
}  // namespace accttest

#pragma once
// One server for the account tests (database kt_account, Redis db 1) and the ways to make accounts
// and log in over HTTP.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/account_model.h"
#include "db/mapper.h"
#include "oplog/oplog_model.h"
#include "support/test_env.h"
#include "util/random.h"

namespace accttest {

inline testenv::TestServer& Srv() {
  static testenv::TestServer* srv = new testenv::TestServer("kt_account", 1);
  return *srv;
}
inline app::Context& Ctx() { return Srv().ctx(); }

// An account name no other test uses.
inline std::string Fresh(const std::string& stem) { return stem + "_" + util::NewUuid().substr(0, 8); }

// An administrator with a hashed password.
inline account::Admin MakeAdmin(const std::string& user, const std::string& pass, int32_t state = 1) {
  account::Admin a;
  a.T_uuid = util::NewUuid();
  a.T_name = "Name of " + user;
  a.T_user = user;
  a.T_pass = account::HashPassword(pass);
  a.T_State = state;
  EXPECT_TRUE(db::Insert(Ctx().db(), account::AdminTable(), a));
  return a;
}

// A user made the way /User/Add makes one.
inline account::User MakeUser(const std::string& user, const std::string& pass, int32_t state = 1) {
  account::User u;
  u.T_name = "Name of " + user;
  u.T_user = user;
  u.T_pass = account::HashPassword(pass);
  u.T_passstr = "str-" + user;
  u.T_State = state;
  EXPECT_TRUE(account::Add_User(*Ctx().locks, Ctx().config.MysqlServer_Database, u));
  return u;
}

struct LoginReply {
  util::Json body;
  std::string set_cookie;
};

inline LoginReply Login(const std::string& path, const std::string& user, const std::string& pass) {
  auto res = Srv().Client()->Post(path.c_str(), httplib::Params{{"kem_username", user}, {"kem_password", pass}});
  if (!res) return {util::Json::value_t::discarded, ""};
  return {util::Json::parse(res->body, nullptr, false), res->get_header_value("Set-Cookie")};
}

// A live administrator token.
inline std::string AdminToken() {
  const std::string name = Fresh("boss");
  MakeAdmin(name, "boss-pass");
  return Login("/Login_Admin_verification", name, "boss-pass").body["Data"].get<std::string>();
}

inline std::vector<oplog::UserLogs> LogsOf(const std::string& uuid) {
  db::ListArgs args;
  args.where = db::Cond::Eq("Logs_uuid", uuid);
  args.order = {"Id"};
  return db::List(Ctx().db(), oplog::UserLogsTable(), args).value_or(std::vector<oplog::UserLogs>{});
}

// No operation-log row (of any account) carries one of the texts.
inline void ExpectLogsFree(const std::vector<std::string>& secrets) {
  const auto rows = db::List(Ctx().db(), oplog::UserLogsTable(), db::ListArgs{}).value_or(std::vector<oplog::UserLogs>{});
  for (const auto& r : rows)
    for (const auto& s : secrets) {
      EXPECT_EQ(r.Logs_Txt.find(s), std::string::npos) << r.Logs_Txt;
      EXPECT_EQ(r.Logs_Title.find(s), std::string::npos) << r.Logs_Title;
    }
}

}  // namespace accttest

/*
 * Gives the device tests a common starting point and short ways to drive the service and look
 * behind it. SetUp clears the shared server and drops the reading tables; a test then makes an
 * administrator, sends requests through Call and checks replies with ExpectReply. The remaining
 * helpers go past the routes to the database or Redis of the same server, so a test can compare
 * what a route answered with what it stored.
 */
#pragma once
// One server for the device tests (database kt_device, Redis db 2), emptied before every test,
// with administrators made directly in the account table and token store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/account_model.h"
#include "db/mapper.h"
#include "support/test_env.h"
#include "util/random.h"

namespace devtest {

// Built on first use and not deleted here, so the tests of one process share it.
inline testenv::TestServer& Srv() {
  static testenv::TestServer* srv = new testenv::TestServer("kt_device", 2);
  return *srv;
}

struct Admin {
  std::string uuid;
  std::string token;
};

struct Reading {
  int t_id;
  double t_t;
  double t_rh;
  std::string t_time;  // "YYYY-MM-DD HH:MM:SS"
};

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Srv().Reset();
    DropReadingTables();
  }

  static app::Context& ctx() { return Srv().ctx(); }

  // An administrator row and a live token for it.
  static Admin MakeAdmin(const std::string& name) {
    account::Admin a;
    a.T_uuid = util::NewUuid();
    a.T_name = name;
    a.T_user = name;
    a.T_State = 1;
    EXPECT_TRUE(db::Insert(ctx().db(), account::AdminTable(), a));
    Admin out{a.T_uuid, util::NewUuid()};
    // The uuid stored under the token ties a request to the Admin row; a token without such a row
    // is refused.
    Srv().redis().Command({"SETEX", "redis_Tokey:" + out.token, "86400", out.uuid});
    return out;
  }

  static util::Json Call(const std::string& path, const Admin& who, httplib::Params params = {}) {
    return Srv().Post(path, params, who.token);
  }

  // Reading tables are not registered tables, so Reset() leaves them: drop them here.
  static void DropReadingTables() {
    // A bare underscore in LIKE matches any one character, so '!' escapes it: Z_DeviceData_SN1
    // matches, ZxDeviceData_SN1 does not.
    const auto rows = db::QueryAll(ctx().db(),
                                   "SELECT table_name AS n FROM information_schema.tables WHERE "
                                   "table_schema = DATABASE() AND table_name LIKE 'Z!_DeviceData!_%' ESCAPE '!'",
                                   {});
    ASSERT_TRUE(rows);
    for (const auto& r : *rows) {
      const std::string name = r.Text("n");
      // A table name cannot be bound as a parameter, so it is checked before it is joined into the
      // DROP.
      ASSERT_TRUE(db::CheckIdent(name));
      db::Exec(ctx().db(), "DROP TABLE `" + name + "`", {});
    }
  }

  static bool TableExists(const std::string& name) {
    return db::QueryInt(ctx().db(),
                        "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() "
                        "AND table_name = ?",
                        {name})
               .value_or(0) > 0;
  }

  static void InsertReadings(const std::string& sn, const std::vector<Reading>& rows) {
    for (const auto& r : rows)
      ASSERT_TRUE(db::Exec(ctx().db(),
                           "INSERT INTO `Z_DeviceData_" + sn + "` (t_id, t_t, t_rh, t_time) VALUES (?, ?, ?, ?)",
                           {int64_t{r.t_id}, r.t_t, r.t_rh, r.t_time}));
  }

  // A failed read gives -1, which COUNT(*) cannot return, so a check for 0 rows does not pass on
  // an error.
  static int64_t CountRows(const std::string& sql, const std::vector<db::Value>& args = {}) {
    return db::QueryInt(ctx().db(), sql, args).value_or(-1);
  }

  // Redis answers -2 for a missing key and -1 for one without expiry; -100 stands for no reply.
  static int64_t Ttl(const std::string& key) {
    const auto r = Srv().redis().Command({"TTL", key});
    return r ? r->integer : -100;
  }
  static bool KeyExists(const std::string& key) {
    const auto r = Srv().redis().Command({"EXISTS", key});
    return r && r->integer == 1;
  }
  // A missing key gives JSON null and unparsable text gives a discarded value instead of an
  // exception, so is_object() is false for both.
  static util::Json CachedJson(const std::string& key) {
    const auto r = Srv().redis().Command({"GET", key});
    if (!r || r->is_nil()) return nullptr;
    return util::Json::parse(r->str, nullptr, false);
  }

  // Operation-log rows of one class, oldest first, as {title, text, uuid}.
  struct LogRow {
    std::string title, text, uuid;
  };
  static std::vector<LogRow> Logs(const std::string& cls) {
    std::vector<LogRow> out;
    const auto rows = db::QueryAll(ctx().db(),
                                   "SELECT logs__title, logs__txt, logs_uuid FROM UserLogs WHERE logs_class = ? "
                                   "ORDER BY ID",
                                   {cls});
    if (rows)
      for (const auto& r : *rows) out.push_back({r.Text("logs__title"), r.Text("logs__txt"), r.Text("logs_uuid")});
    return out;
  }
};

inline void ExpectReply(const util::Json& j, int code, const std::string& msg) {
  ASSERT_TRUE(j.is_object()) << j.dump();
  EXPECT_EQ(j["Code"], code) << j.dump();
  EXPECT_EQ(j["Msg"], msg) << j.dump();
}

}  // namespace devtest

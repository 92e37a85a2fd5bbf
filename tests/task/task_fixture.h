/*
 * Drives the task API over HTTP and reads the same MySQL and Redis state behind it, so a test can
 * compare a reply with what was stored. SetUp seeds two accounts and turns them into login tokens,
 * which Admin and AsUser then send with each request. NewTask goes through the API, while
 * Readings, Member and AddRow write rows directly. AddRow and Rows need the task's data table to
 * exist, so create the task first.
 */
#pragma once
// Shared fixture of the task tests: one server on database kt_task / Redis db 3, emptied before
// every test, with a logged-in administrator and user, and helpers that stand in for the device
// area (reading tables and class memberships written directly).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "account/account_model.h"
#include "db/mapper.h"
#include "device/device_class_model.h"
#include "device/device_data_model.h"
#include "oplog/oplog_model.h"
#include "support/test_env.h"
#include "task/task_data_model.h"
#include "task/task_model.h"

namespace tasktest {

// Built on the first call and shared by every test in the process. The pointer is never deleted,
// so no destructor runs at exit.
inline testenv::TestServer& Srv() {
  static testenv::TestServer* srv = new testenv::TestServer("kt_task", 3);
  return *srv;
}

inline constexpr const char* kAdminUuid = "a0000000-0000-4000-8000-000000000001";
inline constexpr const char* kUserUuid = "b0000000-0000-4000-8000-000000000002";

class TaskTest : public ::testing::Test {
 protected:
  // The order matters: Reset comes before the inserts, and both accounts must exist before their
  // logins. A failed ASSERT ends SetUp, and GoogleTest then skips the test body.
  void SetUp() override {
    Srv().Reset();
    auto& c = ctx();
    account::Admin a;
    a.T_uuid = kAdminUuid;
    a.T_name = "管理员";
    a.T_user = "task_admin";
    a.T_pass = "admin-pass";
    a.T_State = 1;
    ASSERT_TRUE(db::Insert(c.db(), account::AdminTable(), a));
    account::User u;
    u.T_uuid = kUserUuid;
    u.T_name = "用户";
    u.T_user = "task_user";
    u.T_pass = "user-pass";
    u.T_State = 1;
    ASSERT_TRUE(db::Insert(c.db(), account::UserTable(), u));
    admin_ = Login("/Login_Admin_verification", "task_admin", "admin-pass");
    user_ = Login("/Login_verification", "task_user", "user-pass");
    ASSERT_FALSE(admin_.empty());
    ASSERT_FALSE(user_.empty());
  }

  static app::Context& ctx() { return Srv().ctx(); }

  static std::string Login(const std::string& path, const std::string& name, const std::string& pass) {
    const auto r = Srv().Post(path, {{"kem_username", name}, {"kem_password", pass}});
    // The type check comes first so that a non-object reply is never indexed. Any failure becomes
    // "", which SetUp asserts against.
    return r.is_object() && r["Code"] == 200 ? r["Data"].get<std::string>() : "";
  }

  util::Json Admin(const std::string& path, httplib::Params params = {}) const {
    return Srv().Post(path, params, admin_);
  }
  util::Json AsUser(const std::string& path, httplib::Params params = {}) const {
    return Srv().Post(path, params, user_);
  }

  // A task through the API; its T_task_id.
  std::string NewTask(const std::string& name, const std::string& owner = "") const {
    // An empty owner creates an owner-less task. EXPECT does not stop the test, so a refused add
    // can still return "".
    const auto r = Admin("/Task/Add", {{"T_name", name}, {"T_uuid", owner}});
    EXPECT_EQ(r["Code"], 200) << r.dump();
    return r["Data"].is_string() ? r["Data"].get<std::string>() : "";
  }

  // A fresh reading table for sn holding (time, temperature) rows with probe number 99.
  static void Readings(const std::string& sn, const std::vector<std::pair<std::string, double>>& rows) {
    auto& c = ctx();
    // For sn "A1" this gives Z_DeviceData_A1, which must be the table CREATE_DeviceData makes,
    // since the inserts below go there.
    const std::string table = "Z_DeviceData_" + sn;
    db::Exec(c.db(), "DROP TABLE IF EXISTS `" + table + "`", {});
    ASSERT_TRUE(device::CREATE_DeviceData(c.db(), sn));
    for (const auto& [time, t] : rows)
      ASSERT_TRUE(db::Exec(c.db(), "INSERT INTO `" + table + "` (t_id, t_t, t_rh, t_time) VALUES (99, ?, 50, ?)",
                           {t, time}));
  }

  static void Member(int32_t cls, const std::string& sn, int32_t id, int32_t state = 1) {
    device::DeviceClassList m;
    m.T_class = cls;
    m.T_sn = sn;
    m.T_id = id;
    m.T_State = state;
    ASSERT_TRUE(db::Insert(ctx().db(), device::DeviceClassListTable(), m));
  }

  // The condition is spliced in as SQL text, and the default "1" matches every row. A query
  // without a value gives -1, which keeps a missing table distinct from an empty one.
  static int64_t Rows(const std::string& task_id, const std::string& where = "1") {
    return db::QueryInt(ctx().db(), "SELECT COUNT(*) FROM `Z_TaskData_" + task_id + "` WHERE " + where, {})
        .value_or(-1);
  }

  // Operation-log rows of one class, oldest first.
  static std::vector<oplog::UserLogs> LogRows(const std::string& cls) {
    db::ListArgs args;
    args.where = db::Cond::Eq("Logs_class", cls);
    args.order = {"Id"};
    // A failed query also yields an empty vector.
    return db::List(ctx().db(), oplog::UserLogsTable(), args).value_or(std::vector<oplog::UserLogs>{});
  }

  // Session tokens; a test that flushes Redis has to log in again and reassign them.
  std::string admin_, user_;
};

// One reading straight into the task's data table.
inline void AddRow(const std::string& task_id, const std::string& sn, int id, double t, double rh,
                   const std::string& time) {
  ASSERT_TRUE(db::Exec(Srv().ctx().db(),
                       "INSERT INTO `Z_TaskData_" + task_id +
                           "` (t_sn, t_id, t_t, t_rh, t_time) VALUES (?, ?, ?, ?, ?)",
                       {sn, int64_t{id}, t, rh, time}));
}

}  // namespace tasktest

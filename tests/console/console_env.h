#pragma once
// Fixtures of the console tests: accounts made directly in the database, tasks made through
// /Task/Add, readings written straight into a task's table, and the browser driver script.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "account/account_model.h"
#include "db/mapper.h"
#include "db/mysql.h"
#include "support/test_env.h"
#include "util/random.h"

namespace console_test {

template <class Account>
std::string MakeAccount(testenv::TestServer& srv, const db::Table<Account>& table, const std::string& name) {
  Account a;
  a.T_uuid = util::NewUuid();
  a.T_name = name;
  a.T_user = name;
  a.T_pass = "pw-" + name;
  a.T_State = 1;
  EXPECT_TRUE(db::Insert(srv.ctx().db(), table, a));
  return a.T_uuid;
}

inline std::string Login(testenv::TestServer& srv, const std::string& route, const std::string& name) {
  const auto r = srv.Post(route, {{"kem_username", name}, {"kem_password", "pw-" + name}});
  return r.value("Code", 0) == 200 ? r["Data"].get<std::string>() : "";
}

inline std::string AddTask(testenv::TestServer& srv, const std::string& admin_token, const std::string& name,
                           const std::string& owner) {
  const auto added = srv.Post("/Task/Add", {{"T_name", name}, {"T_uuid", owner}}, admin_token);
  EXPECT_EQ(added.value("Code", 0), 200) << added.dump();
  return added.contains("Data") && added["Data"].is_string() ? added["Data"].get<std::string>() : "";
}

// "2024-01-01 00:00:00" plus the given seconds (local wall clock).
inline std::string WallTime(int64_t seconds) {
  const int64_t day = seconds / 86400, rest = seconds % 86400;
  char buf[40];
  std::snprintf(buf, sizeof buf, "2024-01-%02lld %02lld:%02lld:%02lld", static_cast<long long>(1 + day),
                static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                static_cast<long long>(rest % 60));
  return buf;
}

// Writes n readings of series (sn, id) every step seconds from `start` seconds after 2024-01-01,
// skipping the readings whose index is in [skip_from, skip_to); values follow a slow wave.
inline void InsertReadings(testenv::TestServer& srv, const std::string& task_id, const std::string& sn, int id,
                           int64_t start, int64_t step, int n, int skip_from = -1, int skip_to = -1) {
  std::string sql;
  int in_batch = 0;
  auto flush = [&] {
    if (in_batch == 0) return;
    ASSERT_TRUE(db::Exec(srv.ctx().db(), sql, {})) << "insert failed";
    sql.clear();
    in_batch = 0;
  };
  for (int i = 0; i < n; ++i) {
    if (i >= skip_from && i < skip_to) continue;
    if (in_batch == 0) sql = "INSERT INTO `Z_TaskData_" + task_id + "` (t_sn, t_id, t_t, t_rh, t_time) VALUES ";
    else sql += ",";
    char row[160];
    const double t = 4.0 + 3.0 * ((i * 7 + id * 13) % 100) / 100.0;
    const double rh = 50.0 + ((i * 3 + id) % 200) / 10.0;
    std::snprintf(row, sizeof row, "('%s', %d, %.1f, %.1f, '%s')", sn.c_str(), id, t, rh,
                  WallTime(start + step * i).c_str());
    sql += row;
    if (++in_batch == 1000) flush();
  }
  flush();
}

// The browser driver (tests/console/console_browser.py) and what it needs; Debian's own python3,
// which sees python3-selenium whatever else is first on PATH.
inline std::string BrowserScript() { return std::string(KEM_SOURCE_DIR) + "/tests/console/console_browser.py"; }
inline bool BrowserPresent() {
  return std::system("test -x /usr/bin/chromium && test -x /usr/bin/chromedriver && "
                     "/usr/bin/python3 -c 'import selenium' >/dev/null 2>&1") == 0;
}

}  // namespace console_test

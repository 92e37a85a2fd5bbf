// The console in a real browser (headless Chromium driven by tests/console/console_browser.py)
// against a running server with a local object store: an administrator's and a user's day, with
// the browser in another time zone (America/Los_Angeles) than the service (the test's TZ).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>

#include "console_env.h"
#include "logs/println.h"
#include "oplog/oplog_model.h"
#include "report/pdf_font.h"
#include "storage/qiniu.h"
#include "support/oss_process.h"

namespace console_test {
namespace {

namespace fs = std::filesystem;

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

TEST(ConsoleBrowser, AdministratorAndUserDay) {
  if (!BrowserPresent()) GTEST_SKIP() << "chromium, chromium-driver or python3-selenium missing: run scripts/bootstrap.sh";

  // The service's working directory (exports go to ofile/ below it) and the object store.
  const fs::path old_cwd = fs::current_path();
  char tmpl[] = "/tmp/kem_console_browser_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  // The report fonts under static/fonts, as the service's working directory has them.
  fs::create_directories(dir / "static/fonts");
  std::error_code link_ec;
  fs::create_symlink("/usr/share/fonts/truetype/arphic-gkai00mp/gkai00mp.ttf", dir / report::kTitleFontFile, link_ec);
  fs::create_symlink("/usr/share/fonts/truetype/arphic-gbsn00lp/gbsn00lp.ttf", dir / report::kTableFontFile, link_ec);
  fs::current_path(dir);
  auto oss = std::make_unique<testenv::OssLocalProcess>(dir / "store", "test-ak", "test-sk", "kem");
  ASSERT_TRUE(oss->error().empty()) << oss->error();
  auto srv = std::make_unique<testenv::TestServer>("kt_console_browser", 10);
  {
    app::Context& ctx = srv->ctx();
    storage::Qiniu::Hooks hooks;
    hooks.log = [](const std::string& line) { logs::Println(line); };
    ctx.qiniu = std::make_shared<storage::Qiniu>(storage::Credentials{"test-ak", "test-sk"}, "kem", oss->url(),
                                                 std::move(hooks));
  }

  MakeAccount(*srv, account::AdminTable(), "console_admin");
  const std::string user = MakeAccount(*srv, account::UserTable(), "console_user");
  const std::string other = MakeAccount(*srv, account::UserTable(), "console_other");
  const std::string admin_token = Login(*srv, "/Login_Admin_verification", "console_admin");
  ASSERT_FALSE(admin_token.empty());
  const std::string task = AddTask(*srv, admin_token, "冷库验证 <b>A</b>", user);
  const std::string other_task = AddTask(*srv, admin_token, "别人的任务", other);
  ASSERT_FALSE(task.empty());
  ASSERT_FALSE(other_task.empty());
  // Three probes a day at 5 minutes; the second misses two readings (a 15-minute gap that can be
  // filled), the third sixteen (an 85-minute gap that cannot).
  InsertReadings(*srv, task, "P-01", 1, 0, 300, 288);
  InsertReadings(*srv, task, "P-02", 2, 0, 300, 288, 100, 102);
  InsertReadings(*srv, task, "P-03", 3, 0, 300, 288, 150, 166);
  InsertReadings(*srv, other_task, "Q-01", 1, 0, 300, 10);
  // The probes' loggers are registered; the browser adds P-01's certificate. P-02's certificate
  // ends at noon of the day (已过期 from 12:00:01), P-03's starts at 06:00 (未生效 at the first
  // reading).
  for (const char* sn : {"P-01", "P-02", "P-03"})
    ASSERT_EQ(srv->Post("/Device/Add", {{"T_sn", sn}}, admin_token).value("Code", 0), 200) << sn;
  for (const auto& [sn, no, cal, due] : {std::tuple{"P-02", "JZ-P02", "2023-06-01", "2024-01-01 12:00:00"},
                                         std::tuple{"P-03", "JZ-P03", "2024-01-01 06:00", "2024-12-31"}}) {
    const auto added = srv->Post("/DeviceCalibration/Add",
                                 {{"T_sn", sn}, {"Cert_no", no}, {"Lab", "市计量所"}, {"Cal_date", cal}, {"Due_date", due},
                                  {"Points", R"([{"Quantity":"T","Reference":0.5,"Indicated":0}])"}},
                                 admin_token);
    ASSERT_EQ(added.value("Code", 0), 200) << added.dump();
  }

  // A task to extract into, holding readings already, and a class with one logger whose readings
  // cover the first day of 2024.
  const std::string extract_task = AddTask(*srv, admin_token, "提取任务", user);
  ASSERT_FALSE(extract_task.empty());
  InsertReadings(*srv, extract_task, "OLD-1", 1, 0, 300, 40);
  // A task without an owner for an administrator to sign ("编制").
  const std::string sign_task = AddTask(*srv, admin_token, "签署任务", "");
  ASSERT_FALSE(sign_task.empty());
  InsertReadings(*srv, sign_task, "S-01", 1, 0, 300, 12);
  ASSERT_EQ(srv->Post("/Device/Add", {{"T_sn", "X_01"}}, admin_token).value("Code", 0), 200);
  {
    std::string sql = "INSERT INTO `Z_DeviceData_X_01` (t_id, t_t, t_rh, t_time) VALUES ";
    for (int i = 0; i < 96; ++i)
      sql += std::string(i ? "," : "") + "(1, " + std::to_string(3 + i % 5) + ", 55, '" + WallTime(900 * i) + "')";
    ASSERT_TRUE(db::Exec(srv->ctx().db(), sql, {}));
  }
  const auto cls = srv->Post("/DeviceClass/Add", {{"T_name", "冷库一号"}}, admin_token);
  ASSERT_EQ(cls.value("Code", 0), 200);
  ASSERT_EQ(srv->Post("/DeviceClassList/Add",
                      {{"T_class", std::to_string(cls["Data"].get<int64_t>())}, {"T_sn", "X_01"}, {"T_id", "1"}}, admin_token)
                .value("Code", 0),
            200);

  const std::string shot = std::string(KEM_BINARY_DIR) + "/console-task.png";
  const std::string cmd = "timeout -k 5 600 /usr/bin/python3 " + Quote(BrowserScript()) + " check --base " +
                          Quote("http://127.0.0.1:" + std::to_string(srv->port()) + "/console/") +
                          " --admin console_admin:pw-console_admin --user console_user:pw-console_user --task " +
                          Quote(task) + " --other-task " + Quote(other_task) + " --extract-task " + Quote(extract_task) +
                          " --sign-task " + Quote(sign_task) +
                          " --user-name console_user --browser-tz America/Los_Angeles --screenshot " + Quote(shot);
  const int status = std::system(cmd.c_str());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    srv.reset();
    oss.reset();
    fs::current_path(old_cwd);
    std::error_code ec;
    fs::remove_all(dir, ec);
    GTEST_SKIP() << "the browser cannot be driven here: \"localhost\" does not resolve";
  }
  EXPECT_EQ(status, 0) << "the browser steps failed (see above)";

  srv.reset();
  oss.reset();
  fs::current_path(old_cwd);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace console_test

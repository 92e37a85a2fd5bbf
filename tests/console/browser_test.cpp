// The console in a real browser (headless Chromium driven by tests/console/console_browser.py)
// against a running server with a local object store: an administrator's and a user's day.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "console_env.h"
#include "logs/println.h"
#include "oplog/oplog_model.h"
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
  fs::current_path(dir);
  auto oss = std::make_unique<testenv::OssLocalProcess>(dir / "store", "test-ak", "test-sk", "kem");
  ASSERT_TRUE(oss->error().empty()) << oss->error();
  auto srv = std::make_unique<testenv::TestServer>("kt_console_browser", 10);
  {
    core::Context& ctx = srv->ctx();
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
  // The probes' loggers are registered (the browser adds a certificate to one of them).
  for (const char* sn : {"P-01", "P-02", "P-03"})
    EXPECT_EQ(srv->Post("/Device/Add", {{"T_sn", sn}}, admin_token).value("Code", 0), 200) << sn;
  // Three probes a day at 5 minutes; the second misses two readings (a 15-minute gap).
  InsertReadings(*srv, task, "P-01", 1, 0, 300, 288);
  InsertReadings(*srv, task, "P-02", 2, 0, 300, 288, 100, 102);
  InsertReadings(*srv, task, "P-03", 3, 0, 300, 288);
  InsertReadings(*srv, other_task, "Q-01", 1, 0, 300, 10);

  const std::string shot = std::string(KEM_BINARY_DIR) + "/console-task.png";
  const std::string cmd = "timeout -k 5 600 /usr/bin/python3 " + Quote(BrowserScript()) + " check --base " +
                          Quote("http://127.0.0.1:" + std::to_string(srv->port()) + "/console/") +
                          " --admin console_admin:pw-console_admin --user console_user:pw-console_user --task " +
                          Quote(task) + " --other-task " + Quote(other_task) + " --screenshot " + Quote(shot);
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

// The admin-add command: arguments, password on standard input, a fresh database, duplicates.
#include <atomic>
#include <cstdio>
#include <thread>
#include <fstream>
#include <sstream>

#include "account/admin_add.h"
#include "app/admin_add_command.h"
#include "account_env.h"

namespace accttest {
namespace {

struct Run {
  int rc;
  std::string out, err;
};

// Runs the command inside the test process, with string streams in place of the standard ones, so
// that exit code, output and error text can be checked apart.
Run AdminAdd(const std::vector<std::string>& args, const std::string& conf, const std::string& stdin_text) {
  std::istringstream in(stdin_text);
  std::ostringstream out, err;
  const int rc = app::RunAdminAdd(args, conf, in, out, err);
  return {rc, out.str(), err.str()};
}

// A configuration file pointing at database db_name of the test MariaDB.
std::string WriteConf(const core::Config& c) {
  // The path is fixed, so each call overwrites the file of the one before; a test must be done
  // with one configuration before it writes the next.
  const std::string path = std::string(KEM_BINARY_DIR) + "/kt_account_admin_add.conf";
  std::ofstream f(path);
  f << "MysqlServer_UrlPort = " << c.MysqlServer_UrlPort << "\n"
    << "MysqlServer_Database = " << c.MysqlServer_Database << "\n"
    << "MysqlServer_Username = " << c.MysqlServer_Username << "\n"
    << "MysqlServer_Password = \"" << c.MysqlServer_Password << "\"\n";
  return path;
}

TEST(AdminAdd, UsageAndRefusals) {
  const std::string conf = WriteConf(Ctx().config);
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string stdin_text;
    int want_rc;
  };
  // The argument errors come with a password where 2 is expected, so that code cannot stem from
  // empty input. The last two have good arguments and expect 1: an empty first line is not skipped
  // in favour of "second".
  const Case cases[] = {
      {"help", {"--help"}, "", 0},
      {"no --user", {"--name", "X"}, "pw\n", 2},
      {"--user without value", {"--user"}, "pw\n", 2},
      {"unknown argument", {"--user", "a", "--role", "x"}, "pw\n", 2},
      {"no password", {"--user", Fresh("nopw")}, "", 1},
      {"empty password line", {"--user", Fresh("nopw")}, "\nsecond\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto r = AdminAdd(c.args, conf, c.stdin_text);
    EXPECT_EQ(r.rc, c.want_rc) << r.err;
    if (c.want_rc == 0) {
      EXPECT_NE(r.out.find("usage: kem_server admin-add"), std::string::npos);
    } else {
      EXPECT_EQ(r.out, "");
    }
  }
  std::remove(conf.c_str());
}

TEST(AdminAdd, CreatesALoginOnAFreshDatabaseOnce) {
  // A database without any table yet.
  const core::Config fresh = testenv::FreshConfig("kt_account_cli", 1);
  const std::string conf = WriteConf(fresh);
  // The input ends in "\r\n", yet the password must match "first pw" below, so both line-end
  // characters have to be stripped.
  const auto r = AdminAdd({"--user", "root", "--name", "Operator"}, conf, "first pw\r\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  ASSERT_EQ(r.out.size(), 37u);  // the uuid and a line end, nothing else
  const std::string uuid = r.out.substr(0, 36);
  EXPECT_EQ(r.err.find("first pw"), std::string::npos);

  // Same login name, but no --name and another password: the login name alone makes it a
  // duplicate, and the row read below must still hold the first password.
  const auto again = AdminAdd({"--user", "root"}, conf, "other\n");
  EXPECT_EQ(again.rc, 1);
  EXPECT_NE(again.err.find("already exists"), std::string::npos);
  EXPECT_EQ(again.out, "");

  // Reads the other database over the main server's connection by putting the database name before
  // the table.
  auto rows = db::QueryAll(Ctx().db(),
                           "SELECT t_uuid, t_name, t_pass, t__state FROM kt_account_cli.`Admin` WHERE t_user = 'root'", {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = rows->front();
  EXPECT_EQ(row.Text("t_uuid"), uuid);
  EXPECT_EQ(row.Text("t_name"), "Operator");
  EXPECT_EQ(row.Text("t__state"), "1");
  EXPECT_TRUE(account::PasswordMatches(row.Text("t_pass"), "first pw"));
  // PasswordMatches also accepts values stored in plain form, so this prefix check is what shows
  // that a hash was stored.
  EXPECT_EQ(row.Text("t_pass").rfind("$argon2id$", 0), 0u);
  db::Exec(Ctx().db(), "DROP DATABASE kt_account_cli", {});
  std::remove(conf.c_str());

  // And through the running service: the new administrator logs in.
  const std::string conf_main = WriteConf(Ctx().config);
  // The first administrator lives in kt_account_cli, which this server does not use, so the login
  // needs one added to the server's own database.
  const std::string name = Fresh("op");
  ASSERT_EQ(AdminAdd({"--user", name}, conf_main, "svc pw\n").rc, 0);
  EXPECT_EQ(Login("/Login_Admin_verification", name, "svc pw").body["Code"], 200);
  std::remove(conf_main.c_str());
}

// Several operators creating one administrator at once: one row, one success.
TEST(AdminAdd, ConcurrentAddsOfOneNameMakeOneAdministrator) {
  const std::string name = Fresh("twin");
  constexpr int kThreads = 6;
  std::atomic<int> ok{0}, duplicate{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      const auto added =
          account::AddAdmin(Ctx().password_checks, *Ctx().locks, Ctx().config.MysqlServer_Database, name, "Twin", "pw");
      // Refusals are counted apart from other failures, so that a database error, say, cannot pass
      // for a duplicate: six threads must give 1, 5 and 0.
      if (added) ++ok;
      else if (added.Is(util::Failure::kRefused)) ++duplicate;
      else ++failed;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(duplicate.load(), kThreads - 1);
  EXPECT_EQ(failed.load(), 0);
  // Return values alone would not reveal a second row, so the table itself is counted.
  EXPECT_EQ(db::Count(Ctx().db(), account::AdminTable(), db::Cond::Eq("T_user", name)), 1);
}

}  // namespace
}  // namespace accttest

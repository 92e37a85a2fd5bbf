// /User/List, /User/Add, /User/Up, /User/Del over HTTP, with their operation-log rows.
#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <utility>

#include "account/token.h"
#include "account_env.h"
#include "util/json.h"
#include "util/result.h"

namespace accttest {
namespace {

util::Json Call(const std::string& path, const std::string& token, httplib::Params params = {}) {
  return Srv().Post(path, params, token);
}

std::optional<account::User> ByName(const std::string& user) {
  auto f = db::ReadOne(Ctx().db(), account::UserTable(), db::Cond::Eq("T_user", user));
  if (!f.ok()) return std::nullopt;
  return f.value;
}

const util::Json kOk = util::Json::parse(R"({"Code":200,"Msg":"ok!","Data":null})");

TEST(UserRoutes, NeedAnAdministratorToken) {
  const std::string name = Fresh("u");
  MakeUser(name, "pw");
  const std::string user_token = Login("/Login_verification", name, "pw").body["Data"];
  for (const char* path : {"/User/List", "/User/Add", "/User/Up", "/User/Del"}) {
    for (const std::string& token : {std::string(), user_token}) {
      SCOPED_TRACE(std::string(path) + (token.empty() ? " without token" : " with a user token"));
      EXPECT_EQ(Call(path, token, {{"T_user", Fresh("never")}, {"T_uuid", "x"}})["Code"], 302);
    }
  }
}

TEST(UserRoutes, AddStoresAHashAndRefusesAUsedAccountName) {
  const std::string admin = AdminToken();
  const auto acting = account::Verification_Admin(Ctx().db(), Ctx().tokens, admin);
  const std::string name = Fresh("new");
  const httplib::Params form = {{"T_name", "Zhang <San>"}, {"T_user", name},
                                {"T_pass", "secret-pw-1"}, {"T_passstr", "shown-pw-1"}};

  const auto r = Call("/User/Add", admin, form);
  ASSERT_EQ(r["Code"], 200);
  EXPECT_EQ(r["Msg"], "ok!");
  const auto row = ByName(name);
  ASSERT_TRUE(row);
  EXPECT_EQ(r["Data"], row->Id);
  EXPECT_EQ(row->T_uuid.size(), 36u);
  EXPECT_EQ(row->T_power, 0);
  EXPECT_EQ(row->T_State, 1);
  EXPECT_EQ(row->T_name, "Zhang <San>");
  EXPECT_EQ(row->T_pass.rfind("$argon2id$", 0), 0u);
  EXPECT_EQ(row->T_passstr, "shown-pw-1");  // kept as received
  EXPECT_EQ(Login("/Login_verification", name, "secret-pw-1").body["Code"], 200);

  auto logs = LogsOf(acting->T_uuid);
  ASSERT_EQ(logs.size(), 2u);  // the administrator's login, then the addition
  EXPECT_EQ(logs[1].Logs_class, "用户管理");
  EXPECT_EQ(logs[1].Logs_Title, "添加");
  const auto logged = util::Json::parse(logs[1].Logs_Txt);
  EXPECT_EQ(logged["T_user"], name);
  EXPECT_EQ(logged["T_name"], "Zhang <San>");
  EXPECT_NE(logs[1].Logs_Txt.find("\\u003cSan\\u003e"), std::string::npos);
  EXPECT_EQ(logged["T_pass"], "");
  EXPECT_EQ(logged["T_passstr"], "");
  EXPECT_EQ(logged["T_uuid"], "");  // the record as the request built it
  EXPECT_EQ(logged["T_State"], 1);

  // The same account name again: refused, nothing inserted, nothing logged.
  EXPECT_EQ(Call("/User/Add", admin, form),
            util::Json::parse(R"({"Code":301,"Msg":"添加失败!","Data":null})"));
  EXPECT_EQ(db::Count(Ctx().db(), account::UserTable(), db::Cond::Eq("T_user", name)), 1);
  EXPECT_EQ(LogsOf(acting->T_uuid).size(), 2u);
  ExpectLogsFree({"secret-pw-1", "shown-pw-1", admin});
}

// Many administrators adding one account name at the same moment: exactly one add succeeds, every
// other answers 301, and one row exists. Names the column compares as equal (letter case, trailing
// space) count as one name.
TEST(UserRoutes, ConcurrentAddsOfOneNameMakeOneAccount) {
  const std::string admin = AdminToken();
  const std::string base = Fresh("race");
  std::string upper = base;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    std::vector<std::string> names;  // sent round-robin by the threads
  };
  const std::vector<Case> cases = {
      {"one spelling", {base + "_a"}},
      {"case and trailing space", {base + "_b", upper + "_B", base + "_b "}},
      {"CJK name", {"同名账户_" + base}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    constexpr int kThreads = 12;
    std::atomic<int> ok{0}, refused{0}, other{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        const auto r = Call("/User/Add", admin, {{"T_user", c.names[i % c.names.size()]}, {"T_pass", "pw"}});
        if (r["Code"] == 200) ++ok;
        else if (r == util::Json::parse(R"({"Code":301,"Msg":"添加失败!","Data":null})")) ++refused;
        else ++other;
      });
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(refused.load(), kThreads - 1);
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(db::Count(Ctx().db(), account::UserTable(), db::Cond::Eq("T_user", c.names[0])), 1);
  }
}

// Lock names stay within 64 characters whatever the account name, and names the column calls
// equal share one lock.
TEST(UserRoutes, AccountNameLocks) {
  const std::vector<std::string> names = {"a", std::string(300, 'x'), "账户名" + std::string(100, 'z'), ""};
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    const auto lock = account::LockAccountName(*Ctx().locks, Ctx().config.MysqlServer_Database, "User", n);
    ASSERT_TRUE(lock->held());
    EXPECT_LE(lock->name().size(), 64u);
  }
  const auto held = account::LockAccountName(*Ctx().locks, Ctx().config.MysqlServer_Database, "User", "Same_Name");
  ASSERT_TRUE(held->held());
  // Another connection asking for an equal name waits and gives up; another name or the other
  // table is free.
  const struct {
    const char* table;
    const char* name;
    bool free;
  } probes[] = {{"User", "same_name", false}, {"User", "SAME_NAME  ", false}, {"User", "Same_Name2", true},
                {"Admin", "Same_Name", true}};
  for (const auto& p : probes) {
    SCOPED_TRACE(std::string(p.table) + " " + p.name);
    db::Lease lease = Ctx().db().Acquire();
    ASSERT_TRUE(lease);
    const auto key = db::CollationKey(lease.conn(), p.table, "t_user", p.name);
    ASSERT_TRUE(key);
    db::NamedLock other(*Ctx().locks, std::move(lease),
                        db::LockName(Ctx().config.MysqlServer_Database, std::string(p.table) + ".t_user", *key));
    EXPECT_EQ(other.held(), p.free);
  }
}

TEST(UserRoutes, UpChangesOnlyWhatIsGiven) {
  const std::string admin = AdminToken();
  const std::string name = Fresh("up");
  const auto u = MakeUser(name, "old-pw-2");

  // Unknown uuid.
  EXPECT_EQ(Call("/User/Up", admin, {{"T_uuid", util::NewUuid()}, {"T_State", "0"}}),
            util::Json::parse(R"({"Code":201,"Msg":"Id 错误!","Data":null})"));

  // Only the state, to 0: names and passwords stay, the user can still log in.
  EXPECT_EQ(Call("/User/Up", admin, {{"T_uuid", u.T_uuid}, {"T_State", "0"}}), kOk);
  auto row = ByName(name);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->T_State, 0);
  EXPECT_EQ(row->T_name, u.T_name);
  EXPECT_EQ(row->T_pass, u.T_pass);
  EXPECT_EQ(row->T_passstr, u.T_passstr);
  EXPECT_EQ(Login("/Login_verification", name, "old-pw-2").body["Code"], 200);

  // A malformed state leaves it; new name and passwords are written (the password hashed).
  EXPECT_EQ(Call("/User/Up", admin, {{"T_uuid", u.T_uuid}, {"T_State", "x"}, {"T_name", "Li"},
                                     {"T_pass", "new-pw-2"}, {"T_passstr", "new-shown-2"}}),
            kOk);
  row = ByName(name);
  EXPECT_EQ(row->T_State, 0);
  EXPECT_EQ(row->T_name, "Li");
  EXPECT_EQ(row->T_passstr, "new-shown-2");
  EXPECT_EQ(row->T_pass.rfind("$argon2id$", 0), 0u);
  EXPECT_EQ(row->T_user, name);
  EXPECT_EQ(row->T_uuid, u.T_uuid);
  EXPECT_EQ(Login("/Login_verification", name, "old-pw-2").body["Code"], 202);
  EXPECT_EQ(Login("/Login_verification", name, "new-pw-2").body["Code"], 200);

  const auto acting = account::Verification_Admin(Ctx().db(), Ctx().tokens, admin);
  const auto logs = LogsOf(acting->T_uuid);
  ASSERT_EQ(logs.size(), 3u);  // login, two changes
  EXPECT_EQ(logs[2].Logs_Title, "修改");
  const auto logged = util::Json::parse(logs[2].Logs_Txt);
  EXPECT_EQ(logged["T_uuid"], u.T_uuid);
  EXPECT_EQ(logged["T_name"], "Li");
  EXPECT_EQ(logged["T_pass"], "");
  EXPECT_EQ(logged["T_passstr"], "");
  ExpectLogsFree({"old-pw-2", "new-pw-2", "new-shown-2", "$argon2"});
}

TEST(UserRoutes, DelRemovesTheRowAndLogsIt) {
  const std::string admin = AdminToken();
  const auto acting = account::Verification_Admin(Ctx().db(), Ctx().tokens, admin);
  const auto u = MakeUser(Fresh("del"), "del-pw-3");

  EXPECT_EQ(Call("/User/Del", admin, {{"T_uuid", util::NewUuid()}}), kOk);  // nothing to delete
  EXPECT_EQ(LogsOf(acting->T_uuid).size(), 1u);                             // only the login

  EXPECT_EQ(Call("/User/Del", admin, {{"T_uuid", u.T_uuid}}), kOk);
  EXPECT_FALSE(account::Read_User(Ctx().db(), u.T_uuid));
  const auto logs = LogsOf(acting->T_uuid);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1].Logs_class, "用户管理");
  EXPECT_EQ(logs[1].Logs_Title, "删除");
  const auto logged = util::Json::parse(logs[1].Logs_Txt);
  EXPECT_EQ(logged["Id"], u.Id);
  EXPECT_EQ(logged["T_pass"], "");
  EXPECT_EQ(logged["T_passstr"], "");
  EXPECT_TRUE(account::Delete_User(Ctx().db(), u));  // already gone: still true
}

TEST(UserRoutes, ListFiltersPagesAndHidesThePassword) {
  const std::string admin = AdminToken();
  const std::string tag = "Qz" + util::NewUuid().substr(0, 6);  // the filter; unique to this test
  // 12 matches: by name (any letter case) or by account; 1 that does not match.
  std::string lower = tag, upper = tag;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::vector<std::string> matching;  // account names, oldest first
  for (int i = 0; i < 12; ++i) {
    account::User u;
    const bool by_account = i % 2 == 1;
    u.T_user = by_account ? "acct" + tag + std::to_string(i) : Fresh("plain");
    u.T_name = by_account ? "someone" : "Name " + (i % 4 == 0 ? lower : tag) + std::to_string(i);
    u.T_pass = account::HashPassword("list-pw-4");
    u.T_passstr = "shown" + std::to_string(i);
    u.T_State = 1;
    ASSERT_TRUE(account::Add_User(*Ctx().locks, Ctx().config.MysqlServer_Database, u));
    matching.push_back(u.T_user);
  }
  MakeUser(Fresh("other"), "list-pw-4");

  // page 1 of 3 with page_z 5, newest first, entries of exactly six keys.
  auto r = Call("/User/List", admin, {{"T_name", tag}, {"page_z", "5"}});
  ASSERT_EQ(r["Code"], 200);
  const auto& d = r["Data"];
  EXPECT_EQ(d["Num"], 12);
  EXPECT_EQ(d["Page"], 1);
  EXPECT_EQ(d["Page_size"], 3);
  ASSERT_EQ(d["List"].size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(d["List"][i]["T_user"], matching[11 - i]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : d["List"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"T_uuid", "T_power", "T_name", "T_user", "T_passstr", "T_State"}));
  EXPECT_EQ(d["List"][0]["T_passstr"], "shown11");

  // The last page, and one beyond it: null list, full count.
  r = Call("/User/List", admin, {{"T_name", tag}, {"page_z", "5"}, {"page", "3"}});
  ASSERT_EQ(r["Data"]["List"].size(), 2u);
  EXPECT_EQ(r["Data"]["List"][1]["T_user"], matching[0]);
  r = Call("/User/List", admin, {{"T_name", tag}, {"page_z", "5"}, {"page", "4"}});
  EXPECT_TRUE(r["Data"]["List"].is_null());
  EXPECT_EQ(r["Data"]["Num"], 12);
  EXPECT_EQ(r["Data"]["Page"], 4);
  r = Call("/User/List", admin, {{"T_name", tag}, {"page_z", "5"}, {"page", "9223372036854775807"}});
  EXPECT_TRUE(r["Data"]["List"].is_null());
  EXPECT_EQ(r["Data"]["Num"], 12);

  // Another letter case finds the same rows; default page size 10.
  r = Call("/User/List", admin, {{"T_name", upper}});
  EXPECT_EQ(r["Data"]["Num"], 12);
  EXPECT_EQ(r["Data"]["List"].size(), 10u);

  // No filter: every user, and no password (stored or sent) anywhere in the reply.
  auto res = Srv().Client()->Post("/User/List", httplib::Headers{{"Cookie", "User_tokey=" + admin}},
                                  httplib::Params{{"page_z", "1000"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body.find("list-pw-4"), std::string::npos);
  EXPECT_EQ(res->body.find("$argon2"), std::string::npos);
  EXPECT_EQ(res->body.find("T_pass\""), std::string::npos);
  EXPECT_GE(util::Json::parse(res->body)["Data"]["Num"], 13);
}

// A table renamed away for the length of a scope: every statement on it fails as on a lost
// database, and it is back when the scope ends, whatever the test's outcome.
class TableAway {
 public:
  explicit TableAway(std::string table) : table_(std::move(table)) {
    moved_ = db::Exec(Ctx().db(), "RENAME TABLE `" + table_ + "` TO `" + table_ + "_away`", {}).has_value();
    EXPECT_TRUE(moved_) << table_;
  }
  ~TableAway() {
    if (!moved_) return;
    EXPECT_TRUE(db::Exec(Ctx().db(), "RENAME TABLE `" + table_ + "_away` TO `" + table_ + "`", {}));
  }
  TableAway(const TableAway&) = delete;
  TableAway& operator=(const TableAway&) = delete;

 private:
  std::string table_;
  bool moved_ = false;
};

// With the user table unreadable, the list is not an empty register and no change is reported as
// done (nor logged): the list answers HTTP 503 with Retry-After as the logger list does, an update
// or a delete the failure of its route; once the table is back everything is as it was.
TEST(UserRoutes, AFailedReadIsNeitherAnEmptyListNorADoneChange) {
  const std::string admin = AdminToken();
  const auto acting = account::Verification_Admin(Ctx().db(), Ctx().tokens, admin);
  ASSERT_TRUE(acting);
  const auto u = MakeUser(Fresh("away"), "away-pw");
  {
    const TableAway away("User");
    auto list = Srv().Client()->Post("/User/List", httplib::Headers{{"Cookie", "User_tokey=" + admin}},
                                     httplib::Params{});
    ASSERT_TRUE(list);
    EXPECT_EQ(list->status, 503);
    EXPECT_EQ(list->get_header_value("Retry-After"), "1");
    EXPECT_EQ(list->body, "503 database unreachable, retry later");

    struct Case {
      const char* path;
      httplib::Params form;
      const char* reply;
    };
    const Case cases[] = {
        {"/User/Up", {{"T_uuid", u.T_uuid}, {"T_name", "changed"}}, R"({"Code":202,"Msg":"修改失败!","Data":null})"},
        {"/User/Del", {{"T_uuid", u.T_uuid}}, R"({"Code":202,"Msg":"删除失败！","Data":null})"},
        {"/User/Add", {{"T_user", Fresh("never")}, {"T_pass", "pw"}}, R"({"Code":301,"Msg":"添加失败!","Data":null})"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      EXPECT_EQ(Call(c.path, admin, c.form), util::Json::parse(c.reply));
    }
  }
  const auto row = ByName(u.T_user);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->T_name, u.T_name);
  EXPECT_EQ(LogsOf(acting->T_uuid).size(), 1u);  // only the login
  EXPECT_EQ(Call("/User/List", admin, {{"T_name", u.T_user}})["Data"]["Num"], 1);
}

// The models tell a row that is not there from a read or a write that failed.
TEST(AccountModel, FailuresSayWhetherTheRowIsMissingOrTheDatabaseFailed) {
  auto u = MakeUser(Fresh("kinds"), "kinds-pw");
  const std::string user_token = Login("/Login_verification", u.T_user, "kinds-pw").body["Data"];
  auto& pool = Ctx().db();
  EXPECT_TRUE(account::Read_User(pool, util::NewUuid()).Is(util::Failure::kNotFound));
  EXPECT_TRUE(account::Read_User_ById(pool, -1).Is(util::Failure::kNotFound));
  EXPECT_TRUE(account::Read_Admin_ByT_uuid(pool, u.T_uuid).Is(util::Failure::kNotFound));  // a user, not an admin
  EXPECT_TRUE(account::Read_User_verification(pool, Ctx().password_checks, u.T_user, "wrong")
                  .Is(util::Failure::kNotFound));
  ASSERT_TRUE(account::Verification(pool, Ctx().tokens, user_token));

  const TableAway away("User");
  // The kind each answered, "ok" when it did not fail.
  const auto kind = [](const auto& r) { return std::string(r.ok() ? "ok" : util::FailureName(r.failure())); };
  struct Case {
    const char* label;
    std::string got;
  };
  const Case cases[] = {
      {"Read_User", kind(account::Read_User(pool, u.T_uuid))},
      {"Read_User_ById", kind(account::Read_User_ById(pool, u.Id))},
      {"Read_User_verification", kind(account::Read_User_verification(pool, Ctx().password_checks, u.T_user, "kinds-pw"))},
      {"Read_User_List", kind(account::Read_User_List(pool, "", 1, 10))},
      {"Update_User", kind(account::Update_User(pool, u, {"T_name"}))},
      {"Delete_User", kind(account::Delete_User(pool, u))},
      {"Verification", kind(account::Verification(pool, Ctx().tokens, user_token))},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, "connection") << c.label;
}

// A write to the operation or the system log that fails is answered, not swallowed.
TEST(OperationLog, AFailedWriteIsAnswered) {
  const std::string who = util::NewUuid();
  {
    const TableAway user_logs("UserLogs");
    const TableAway logs("Logs");
    EXPECT_TRUE(oplog::Add_UserLogs(Ctx().db(), who, "c", "t", "x").Is(util::Failure::kConnection));
    EXPECT_TRUE(oplog::Add_UserLogs_T(Ctx().db(), who, "c", "t", util::Json{{"a", 1}}).Is(util::Failure::kConnection));
    EXPECT_TRUE(oplog::Add_Logs(Ctx().db(), "c", "t", who).Is(util::Failure::kConnection));
  }
  EXPECT_TRUE(LogsOf(who).empty());
  EXPECT_TRUE(oplog::Add_UserLogs(Ctx().db(), who, "c", "t", "x"));
  EXPECT_EQ(LogsOf(who).size(), 1u);
}

}  // namespace
}  // namespace accttest

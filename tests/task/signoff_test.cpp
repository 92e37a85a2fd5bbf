// Sign-off of a task's record through the routes: the order and roles of signatures, password
// checks in the login throttle, the frozen record and reopening, the audit trail's old and new
// values, the record digest recomputed by an independent script, and tampering in MySQL found by
// both verifications.
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "task/record_digest.h"
#include "task/task_fixture.h"
#include "util/json.h"

namespace {

using tasktest::AddRow;
using tasktest::Srv;

// The answer to a change of an approved task. The tests compare it as a whole, so it has to match
// the service's text exactly.
constexpr const char* kFrozen = "任务已批准,数据已锁定!";
// The answer when a reason is required and missing, both for changing a record that carries a
// signature and for reopening an approved one.
constexpr const char* kNoReason = "请填写修改原因!";

// Signing a record completely takes three accounts, since one account can't sign twice. The
// fixture therefore adds a reviewer and an approver to the user and the administrator of the base
// class and keeps their login tokens. The helpers wrap the routes, so that the tests read as a
// sequence of signatures, changes and verifications.
class SignOffTest : public tasktest::TaskTest {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    // Two more administrators: a review and an approval need two accounts besides the preparer.
    for (const auto& [uuid, user, name] : std::vector<std::array<std::string, 3>>{
             {"a0000000-0000-4000-8000-000000000003", "reviewer", "审核人"},
             {"a0000000-0000-4000-8000-000000000004", "approver", "批准人"}}) {
      account::Admin a;
      a.T_uuid = uuid;
      a.T_user = user;
      a.T_name = name;
      // Approve and the steps of the tests rely on this pattern: the account name followed by
      // "-pass".
      a.T_pass = user + "-pass";
      a.T_State = 1;
      ASSERT_TRUE(db::Insert(ctx().db(), account::AdminTable(), a));
    }
    reviewer_ = Login("/Login_Admin_verification", "reviewer", "reviewer-pass");
    approver_ = Login("/Login_Admin_verification", "approver", "approver-pass");
    // Login gives an empty token when it is refused. A fatal failure in the set-up keeps the test
    // body from running.
    ASSERT_FALSE(approver_.empty());
  }

  util::Json As(const std::string& token, const std::string& path, httplib::Params params) const {
    return Srv().Post(path, params, token);
  }
  // A signature through the route of the token's kind.
  util::Json Sign(const std::string& token, const std::string& task, const std::string& meaning,
                  const std::string& password) const {
    // The token alone decides the route: the user's goes to the user route, any other to the
    // administrators' route. A test that wants to see a user turned away there has to post by
    // itself.
    const bool user = token == user_;
    return As(token, user ? "/UserTaskSign/Sign" : "/TaskSign/Sign",
              {{"T_task_id", task}, {"Meaning", meaning}, {"Password", password}, {"Comment", "按方案"}});
  }
  // Prepared by the owner (or the administrator when owner-less), reviewed, approved.
  void Approve(const std::string& task, bool owned) const {
    // The order is fixed by the service, which refuses a review before the preparation and an
    // approval before the review. An owned task must be prepared by its owner, so owned has to
    // agree with how the task was created; otherwise the first signature is refused.
    const auto p = owned ? Sign(user_, task, "编制", "user-pass") : Sign(admin_, task, "编制", "admin-pass");
    ASSERT_EQ(p["Code"], 200) << p.dump();
    ASSERT_EQ(Sign(reviewer_, task, "审核", "reviewer-pass")["Code"], 200);
    ASSERT_EQ(Sign(approver_, task, "批准", "approver-pass")["Code"], 200);
  }
  // Verify checks the signatures and the record's digest against them, AuditVerify the audit
  // trail. They are separate routes, and the tampering test depends on their answering
  // independently.
  util::Json Verify(const std::string& task) const { return Admin("/TaskSign/Verify", {{"T_task_id", task}})["Data"]; }
  util::Json AuditVerify(const std::string& task) const {
    return Admin("/TaskAudit/Verify", {{"T_task_id", task}})["Data"];
  }
  util::Json Trail(const std::string& task) const {
    // The page size of 100 is far above what a test writes, so the whole trail comes back at once,
    // newest first.
    return Admin("/TaskAudit/List", {{"T_task_id", task}, {"page_z", "100"}})["Data"]["List"];
  }
  // A task with two series of readings five minutes apart.
  std::string TaskWithReadings(const std::string& owner = "") const {
    // The tests address these rows by ID, and the first one gets 5: S1 at 08:00 with 3.5 is row 5,
    // S2 at 08:00 is row 6 and S1 at 08:05 is row 7. Changing the order or the number of the
    // inserts moves those IDs and breaks the tests that name them. There are 12 rows, six for each
    // series.
    const std::string id = NewTask("签署任务", owner);
    for (int i = 0; i < 6; ++i) {
      char time[32];
      std::snprintf(time, sizeof time, "2024-05-01 08:%02d:00", i * 5);
      AddRow(id, "S1", 1, 3.5 + i * 0.1, 50, time);
      AddRow(id, "S2", 2, 4.0, 55.5, time);
    }
    return id;
  }

  std::string reviewer_, approver_;
};

TEST_F(SignOffTest, OrderAndRolesOfSignatures) {
  const std::string owned = TaskWithReadings(tasktest::kUserUuid);
  const std::string free = TaskWithReadings();
  // One attempt to sign, with the answer it must get. The token says who signs, and the task is
  // either the one owned by the user or the one without an owner, whose preparation falls to an
  // administrator.
  struct Step {
    const char* what;
    std::string token, task, meaning, password;
    int code;
    const char* msg;
  };
  // In order: each step sees the signatures the successful ones before it stored.
  const std::vector<Step> steps = {
      {"unknown meaning", admin_, owned, "同意", "admin-pass", 202, "Meaning 错误!"},
      {"review before preparation", reviewer_, owned, "审核", "reviewer-pass", 202, "需先编制!"},
      {"approval before preparation", approver_, owned, "批准", "approver-pass", 202, "需先编制!"},
      {"an administrator prepares an owned task", admin_, owned, "编制", "admin-pass", 202, "编制须由任务所有者签署!"},
      {"the owner reviews", user_, owned, "审核", "user-pass", 202, "审核与批准须由管理员签署!"},
      {"the owner, wrong password", user_, owned, "编制", "user-passX", 202, "密码错误!"},
      {"the owner, no password", user_, owned, "编制", "", 202, "密码错误!"},
      {"the owner prepares", user_, owned, "编制", "user-pass", 200, "ok!"},
      {"the owner prepares again", user_, owned, "编制", "user-pass", 202, "同一账户不能重复签署!"},
      {"approval before review", approver_, owned, "批准", "approver-pass", 202, "需先审核!"},
      {"reviewed", reviewer_, owned, "审核", "reviewer-pass", 200, "ok!"},
      {"the reviewer approves", reviewer_, owned, "批准", "reviewer-pass", 202, "同一账户不能重复签署!"},
      {"approved", approver_, owned, "批准", "approver-pass", 200, "ok!"},
      {"signed after approval", admin_, owned, "审核", "admin-pass", 202, kFrozen},
      {"an owner-less task prepared by an administrator", admin_, free, "编制", "admin-pass", 200, "ok!"},
      {"prepared twice by another administrator", reviewer_, free, "编制", "reviewer-pass", 202, "已编制!"},
      {"the preparer reviews", admin_, free, "审核", "admin-pass", 202, "同一账户不能重复签署!"},
  };
  // Counts the signatures accepted so far on both tasks together. Comparing it with the lists
  // after each step, the refused ones included, catches a refusal that stored a signature all the
  // same. It ends at 4: three on the owned task and one on the other.
  size_t stored = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    const auto r = Sign(s.token, s.task, s.meaning, s.password);
    EXPECT_EQ(r["Code"], s.code) << r.dump();
    EXPECT_EQ(r["Msg"], s.msg);
    if (s.code == 200) {
      ++stored;
      EXPECT_EQ(r["Data"]["Meaning"], s.meaning);
      EXPECT_EQ(r["Data"]["Digest"].get<std::string>().size(), 64u);
    }
    const auto a = Admin("/TaskSign/List", {{"T_task_id", owned}})["Data"].size();
    const auto b = Admin("/TaskSign/List", {{"T_task_id", free}})["Data"].size();
    EXPECT_EQ(a + b, stored);
  }
  const auto list = AsUser("/UserTaskSign/List", {{"T_task_id", owned}});
  // Signatures are listed in the order they were made, the preparation at index 0 and the approval
  // at index 2, each with the name and account of its signer.
  ASSERT_EQ(list["Data"].size(), 3u);
  EXPECT_EQ(list["Data"][0]["Meaning"], "编制");
  EXPECT_EQ(list["Data"][0]["Name"], "用户");
  EXPECT_EQ(list["Data"][0]["User"], "task_user");
  EXPECT_EQ(list["Data"][0]["Comment"], "按方案");
  EXPECT_EQ(list["Data"][2]["Name"], "批准人");
  EXPECT_EQ(list["Data"][2]["Void"], false);
  // A user never sees another's task; a user's unknown task answers as unknown.
  EXPECT_EQ(AsUser("/UserTaskSign/Sign", {{"T_task_id", free}, {"Meaning", "编制"}, {"Password", "user-pass"}})["Code"], 201);
  EXPECT_EQ(AsUser("/UserTaskSign/List", {{"T_task_id", free}})["Code"], 201);
}

TEST_F(SignOffTest, WrongPasswordsCountAsFailedLogins) {
  const std::string id = TaskWithReadings();
  // The bound belongs to the configuration the tests share, so it is saved here and put back at
  // the end. Only EXPECT checks stand in between: an ASSERT would leave the function on failure
  // and the lowered bound would stay for the tests that follow.
  const int bound = ctx().config.Login_FailuresPerName;
  ctx().config.Login_FailuresPerName = 3;
  // A wrong password and an account that has reached the bound get the same message, so the answer
  // doesn't tell which of the two it was.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Sign(admin_, id, "编制", "guess")["Msg"], "密码错误!");
  // The bound is reached: the right password is turned away as well, and so is a login of the
  // same account name from the same address.
  EXPECT_EQ(Sign(admin_, id, "编制", "admin-pass")["Msg"], "密码错误!");
  EXPECT_EQ(Login("/Login_Admin_verification", "task_admin", "admin-pass"), "");
  // The task was never approved, yet the answer is about the password and not about the missing
  // approval: the password is checked before the state of the task.
  EXPECT_EQ(Admin("/TaskSign/Reopen", {{"T_task_id", id}, {"Password", "admin-pass"}, {"Reason", "x"}})["Msg"], "密码错误!");
  EXPECT_EQ(Admin("/TaskSign/List", {{"T_task_id", id}})["Data"].size(), 0u);
  ctx().config.Login_FailuresPerName = bound;
}

TEST_F(SignOffTest, ApprovedTaskRefusesEveryChangeUntilReopened) {
  const std::string id = TaskWithReadings(tasktest::kUserUuid);
  // Gives class 7 a member with readings in the requested window, so the extraction below has
  // something to copy and its refusal comes from the approval alone.
  Readings("SF1", {{"2024-05-01 08:00:00", 1.0}, {"2024-05-01 08:05:00", 1.0}});
  Member(7, "SF1", 1);
  // Set before the first signature, because afterwards the change would need a reason, and after
  // the approval it would be refused.
  ASSERT_EQ(Admin("/TaskProtocol/Up", {{"T_task_id", id}, {"T_min", "2"}, {"T_max", "8"}})["Code"], 200);
  Approve(id, true);
  // The state to compare with after the refused changes: the number of readings and the length of
  // the audit trail.
  const int64_t rows = Rows(id);
  const int64_t trail = AuditVerify(id)["Entries"];
  // A request that would change the record. The task and the reason are left out of params, since
  // the loop adds them.
  struct Change {
    const char* path;
    httplib::Params params;
  };
  const std::vector<Change> changes = {
      {"/TaskData/Extract_TaskData", {{"T_Class_id", "7"}, {"Time_start", "2024-05-01 00:00:00"}, {"Time_end", "2024-05-02 00:00:00"}}},
      {"/TaskData/Add", {{"T_sn", "S1"}, {"T_id", "1"}, {"T_t", "1"}, {"T_rh", "1"}, {"T_time", "2024-05-01 09:00:00"}}},
      {"/TaskData/AddS", {{"T_Data", "S1|1|4.5|60.1|2024-05-01 09:00:00"}}},
      {"/TaskData/Up", {{"Id", "5"}, {"T_t", "9"}, {"T_rh", "9"}}},
      {"/TaskData/Del", {{"Id", "5"}}},
      {"/TaskData/DelTid", {{"Id", "1"}}},
      {"/TaskData/Fill", {}},
      {"/TaskProtocol/Up", {{"T_min", "1"}}},
      {"/Task/Up", {{"T_name", "改名"}}},
      {"/Task/Del", {}},
  };
  // Each of the ten changes is tried without a reason and with one. Both must get the frozen
  // message: without a reason it has to win over the request for one, and giving a reason must not
  // open the record.
  for (const char* reason : {"", "复核后修改"}) {
    for (const auto& c : changes) {
      SCOPED_TRACE(std::string(c.path) + " reason " + reason);
      // A copy, because the table is used again in the second round and must not keep the added
      // parameters.
      httplib::Params params = c.params;
      params.emplace("T_task_id", id);
      if (*reason) params.emplace("Reason", reason);
      const auto r = Admin(c.path, params);
      EXPECT_EQ(r["Code"], 202) << r.dump();
      EXPECT_EQ(r["Msg"], kFrozen);
    }
  }
  // The refusals have to be without effect as well: the same number of readings, the old name and
  // limit, and no new entry in the trail.
  EXPECT_EQ(Rows(id), rows);
  EXPECT_EQ(Admin("/Task/Get", {{"T_task_id", id}})["Data"]["T_name"], "签署任务");
  EXPECT_EQ(Admin("/TaskProtocol/Get", {{"T_task_id", id}})["Data"]["T_min"], 2);
  EXPECT_EQ(AuditVerify(id)["Entries"], trail);
  // Reads and exports still work.
  EXPECT_EQ(Admin("/TaskData/Stats", {{"T_task_id", id}})["Code"], 200);
  EXPECT_EQ(Admin("/TaskData/List", {{"T_task_id", id}, {"T_sn", "S1"}})["Data"]["Num"], 6);
  EXPECT_EQ(Verify(id)["Match"], true);

  // Reopening: each of its three parameters is required, and nothing changes without them.
  struct Refusal {
    // The parameters leave something out or get it wrong; the task is added in the loop.
    httplib::Params params;
    const char* msg;
  };
  for (const auto& [params, msg] : std::vector<Refusal>{
           {{{"Password", "admin-pass"}}, kNoReason},
           {{{"Reason", "返工"}}, "密码错误!"},
           {{{"Password", "wrong"}, {"Reason", "返工"}}, "密码错误!"}}) {
    httplib::Params p = params;
    p.emplace("T_task_id", id);
    EXPECT_EQ(Admin("/TaskSign/Reopen", p)["Msg"], msg);
  }
  // The refused attempts left the record at its first version.
  EXPECT_EQ(Verify(id)["Version"], 1);
  const auto reopened = Admin("/TaskSign/Reopen", {{"T_task_id", id}, {"Password", "admin-pass"}, {"Reason", "返工"}});
  ASSERT_EQ(reopened["Code"], 200) << reopened.dump();
  EXPECT_EQ(reopened["Data"]["Version"], 2);
  // Reopening starts version 2, which has no approval yet, so doing it a second time is refused.
  EXPECT_EQ(Admin("/TaskSign/Reopen", {{"T_task_id", id}, {"Password", "admin-pass"}, {"Reason", "返工"}})["Msg"], "任务未批准!");
  const auto list = Admin("/TaskSign/List", {{"T_task_id", id}})["Data"];
  // Reopening deletes no signature: the three stay in the list, marked void with the reason given
  // for reopening.
  ASSERT_EQ(list.size(), 3u);
  for (const auto& s : list) {
    EXPECT_EQ(s["Void"], true);
    EXPECT_EQ(s["Void_reason"], "返工");
  }
  const auto v = Verify(id);
  EXPECT_EQ(v["Version"], 2);
  // Version 2 has no valid signature, so there is no signed digest and nothing to match. The chain
  // still holds, as voiding signatures through the route is a regular step and not tampering.
  EXPECT_TRUE(v["Digest_signed"].is_null());
  EXPECT_EQ(v["Match"], false);
  EXPECT_EQ(v["Chain_ok"], true);
  // Unfrozen, and with no valid signature left no reason is asked for.
  EXPECT_EQ(Admin("/TaskData/Del", {{"T_task_id", id}, {"Id", "5"}})["Code"], 200);
  EXPECT_EQ(Rows(id), rows - 1);
  // The same accounts sign version 2 again.
  Approve(id, true);
  // Three void signatures of version 1 and three valid ones of version 2. That the same accounts
  // could sign again shows that the ban on signing twice applies to one version.
  EXPECT_EQ(Admin("/TaskSign/List", {{"T_task_id", id}})["Data"].size(), 6u);
  EXPECT_EQ(Verify(id)["Chain_ok"], true);
}

TEST_F(SignOffTest, AuditTrailKeepsOldAndNewValuesAndReasons) {
  const std::string id = TaskWithReadings();
  // Nothing is signed yet, so the change goes through without a reason and its entry gets an empty
  // one.
  ASSERT_EQ(Admin("/TaskData/Up", {{"T_task_id", id}, {"Id", "5"}, {"T_t", "7.3"}, {"T_rh", "51"}})["Code"], 200);
  ASSERT_EQ(Sign(admin_, id, "编制", "admin-pass")["Code"], 200);
  // Under review a change needs its reason.
  const auto refused = Admin("/TaskData/Up", {{"T_task_id", id}, {"Id", "5"}, {"T_t", "1"}, {"T_rh", "1"}});
  EXPECT_EQ(refused["Code"], 202);
  EXPECT_EQ(refused["Msg"], kNoReason);
  ASSERT_EQ(Admin("/TaskData/Add", {{"T_task_id", id}, {"T_sn", "S3"}, {"T_id", "3"}, {"T_t", "2"}, {"T_rh", "40"},
                                    {"T_time", "2024-05-01 08:00:00"}, {"Reason", "漏录"}})["Code"],
            200);
  ASSERT_EQ(Admin("/TaskData/Del", {{"T_task_id", id}, {"Id", "6"}, {"Reason", "重复"}})["Code"], 200);
  // Id is the member number on this route, not a row ID: it removes the readings of member 3,
  // which is the one row added as S3 above.
  ASSERT_EQ(Admin("/TaskData/DelTid", {{"T_task_id", id}, {"Id", "3"}, {"Reason", "测点作废"}})["Code"], 200);
  // One request with two readings: "?" separates the readings and "|" the fields of each.
  ASSERT_EQ(Admin("/TaskData/AddS", {{"T_task_id", id}, {"T_Data", "S4|4|1|2|2024-05-01 08:00:00?S4|4|1.5|2|2024-05-01 08:05:00"},
                                     {"Reason", "补录"}})["Code"],
            200);
  // A no-op delete changes nothing and leaves no entry.
  ASSERT_EQ(Admin("/TaskData/Del", {{"T_task_id", id}, {"Id", "99999"}, {"Reason", "无"}})["Code"], 200);

  const auto trail = Trail(id);
  // Six successful operations make six entries: the edit, the signature, the single addition, the
  // two deletions and the batch. The refused edit and the deletion of a row that doesn't exist add
  // none.
  ASSERT_EQ(trail.size(), 6u) << trail.dump();
  struct Want {
    const char* action;
    const char* reason;
  };
  // Newest first.
  const std::vector<Want> want = {{"批量添加数据", "补录"}, {"删除测点数据", "测点作废"}, {"删除数据", "重复"},
                                  {"添加数据", "漏录"},   {"签署", "按方案"},         {"修改数据", ""}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(trail[i]["Action"], want[i].action);
    EXPECT_EQ(trail[i]["Reason"], want[i].reason);
    EXPECT_EQ(trail[i]["User"], "task_admin");
    EXPECT_EQ(trail[i]["Name"], "管理员");
  }
  // The oldest entry, the edit of row 5. Only the two values were sent, but both sides hold the
  // complete row, so the serial number, member number and time appear unchanged next to 3.5
  // becoming 7.3.
  const auto& up = trail[5];
  EXPECT_EQ(up["Row"], 5);
  EXPECT_EQ(up["Old"], util::Json::parse(R"({"T_sn":"S1","T_id":1,"T_t":3.5,"T_rh":50,"T_time":"2024-05-01 08:00:00"})"));
  EXPECT_EQ(up["New"], util::Json::parse(R"({"T_sn":"S1","T_id":1,"T_t":7.3,"T_rh":51,"T_time":"2024-05-01 08:00:00"})"));
  // An addition has no old value and a deletion no new one; the empty side is null.
  EXPECT_EQ(trail[3]["Old"], nullptr);
  EXPECT_EQ(trail[3]["New"]["T_sn"], "S3");
  EXPECT_EQ(trail[2]["Row"], 6);
  EXPECT_EQ(trail[2]["Old"]["T_sn"], "S2");
  EXPECT_EQ(trail[2]["New"], nullptr);
  // Operations that can touch several rows store an array, even when it holds a single row.
  ASSERT_EQ(trail[1]["Old"].size(), 1u);  // the one row of member number 3
  EXPECT_EQ(trail[1]["Old"][0]["T_sn"], "S3");
  ASSERT_EQ(trail[0]["New"].size(), 2u);
  EXPECT_EQ(trail[0]["New"][1]["T_t"], 1.5);
  EXPECT_EQ(trail[4]["New"]["Meaning"], "编制");
  EXPECT_EQ(AsUser("/UserTaskAudit/List", {{"T_task_id", id}})["Code"], 201);  // not the user's task
  // Paged newest first.
  const auto page2 = Admin("/TaskAudit/List", {{"T_task_id", id}, {"page", "2"}, {"page_z", "4"}})["Data"];
  // Num is the total and not the size of the page: with four entries to a page, the second has the
  // remaining two and ends with the oldest.
  EXPECT_EQ(page2["Num"], 6);
  ASSERT_EQ(page2["List"].size(), 2u);
  EXPECT_EQ(page2["List"][1]["Action"], "修改数据");
  const auto v = AuditVerify(id);
  EXPECT_EQ(v["Entries"], 6);
  EXPECT_EQ(v["Chain_ok"], true);
  EXPECT_TRUE(v["First_bad"].is_null());
  // The operation log keeps its own rows and texts.
  EXPECT_EQ(LogRows("任务数据").size(), 6u);
}

TEST_F(SignOffTest, ExtractionAndFillMakeOneEntryEach) {
  const std::string id = NewTask("提取");
  // Readings five minutes apart with 08:10 missing, which is the gap the fill has to close.
  Readings("SE1", {{"2024-05-01 08:00:00", 1.0}, {"2024-05-01 08:05:00", 1.0}, {"2024-05-01 08:15:00", 2.0}});
  Member(8, "SE1", 1);
  ASSERT_EQ(Admin("/TaskData/Extract_TaskData",
                  {{"T_task_id", id}, {"T_Class_id", "8"}, {"Time_start", "2024-05-01 00:00:00"}, {"Time_end", "2024-05-02 00:00:00"}})["Code"],
            200);
  ASSERT_EQ(Admin("/TaskData/Fill", {{"T_task_id", id}})["Code"], 200);
  const auto trail = Trail(id);
  ASSERT_EQ(trail.size(), 2u) << trail.dump();
  EXPECT_EQ(trail[1]["Action"], "提取数据");
  // An extraction is recorded by its parameters and counts, not by the rows it copied; the fill
  // below lists the rows it made.
  EXPECT_EQ(trail[1]["New"]["Copied"], 3);
  EXPECT_EQ(trail[1]["New"]["Replaced"], 0);
  EXPECT_EQ(trail[1]["New"]["T_Class_id"], 8);
  EXPECT_EQ(trail[1]["New"]["Time_start"], "2024-05-01 00:00:00");
  EXPECT_EQ(trail[0]["Action"], "补充数据");
  ASSERT_EQ(trail[0]["New"].size(), 1u);
  // The one added reading sits midway between 08:05 with 1.0 and 08:15 with 2.0, hence 1.5.
  EXPECT_EQ(trail[0]["New"][0]["T_time"], "2024-05-01 08:10:00");
  EXPECT_EQ(trail[0]["New"][0]["T_t"], 1.5);
}

// The digest as a short script computes it from the tables alone (tests/task/record_digest.py,
// written from the README's canonical form with the mysql client).
std::string ScriptDigest(const std::string& task, const char* args = "") {
  // The script is told to use the same database as the service under test, so both read the same
  // rows.
  const std::string cmd = "KEM_MYSQL_DATABASE='" + Srv().ctx().config.MysqlServer_Database + "' python3 '" +
                          std::string(KEM_SOURCE_DIR) + "/tests/task/record_digest.py' " + task + " " + args;
  // The pipe is closed by pclose on each way out of the function.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  if (!pipe) return "";
  char buf[128] = {};
  std::string out;
  while (fgets(buf, sizeof buf, pipe.get())) out += buf;
  // Without arguments the output is a bare digest, so the line end is cut off for the comparison.
  // With "--text" it is the canonical text, whose line ends belong to it and are kept.
  if (!*args)
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Both canonical texts, for a failure's message.
std::string BothTexts(const std::string& task, int64_t version) {
  // The service writes its canonical text line by line through the callback, and the lines are
  // joined here to stand beside the script's. Because a test message is put together only when its
  // check fails, passing tests don't run the script a second time for this.
  std::string service;
  task::WriteCanonicalRecord(Srv().ctx().db(), task, version, [&](std::string_view line) { service += line; });
  return "service:\n" + service + "script:\n" + ScriptDigest(task, "--text");
}

TEST_F(SignOffTest, RecordDigestRecomputedIndependentlyAndDirectEditsShow) {
  const std::string id = TaskWithReadings(tasktest::kUserUuid);
  // Texts the canonical form must escape, an origin of every kind, a series with a gap and a
  // reading without a value, and a protocol with criteria.
  ASSERT_EQ(Admin("/Task/Up", {{"T_task_id", id}, {"T_name", "库|A\\1\n号"}, {"T_doc1", "d.docx"}})["Code"], 200);
  ASSERT_EQ(Admin("/TaskData/Add", {{"T_task_id", id}, {"T_sn", "S|3"}, {"T_id", "3"}, {"T_t", "-1.25"}, {"T_rh", "0"},
                                    {"T_time", "2024-05-01 08:00:00"}})["Code"],
            200);
  // Puts 9.9 on row 7, above the limit of 8 set below, so the verdict is a failure. It also gives
  // that row the origin entry that one of the direct edits removes and then restores.
  ASSERT_EQ(Admin("/TaskData/Up", {{"T_task_id", id}, {"Id", "7"}, {"T_t", "9.9"}, {"T_rh", "50"}})["Code"], 200);
  // S1 otherwise ends at 08:25, so this reading makes the gap in the series.
  AddRow(id, "S1", 1, 4.0, 50, "2024-05-01 08:45:00");
  // The humidity column is left out of the statement, which makes it NULL.
  ASSERT_TRUE(db::Exec(ctx().db(), "INSERT INTO `Z_TaskData_" + id + "` (t_sn, t_id, t_t, t_time) VALUES ('S2', 2, 4.1, '2024-05-01 08:30:00')", {}));
  ASSERT_EQ(Admin("/TaskProtocol/Up", {{"T_task_id", id}, {"T_min", "2"}, {"T_max", "8"}, {"Probes_min", "2"},
                                       {"Study_type", "空载"}})["Code"],
            200);
  const auto stats = Admin("/TaskData/Stats", {{"T_task_id", id}})["Data"]["Task"];
  ASSERT_EQ(stats["Verdict"], "不合格") << stats.dump();

  // Taken before anything is signed. The digest must be the same after the signature, which shows
  // that signing doesn't alter what the digest covers.
  const std::string unsigned_now = Verify(id)["Digest_now"];
  EXPECT_EQ(ScriptDigest(id), unsigned_now) << BothTexts(id, 1);
  const auto prepared = Sign(user_, id, "编制", "user-pass");
  ASSERT_EQ(prepared["Code"], 200) << prepared.dump();
  auto v = Verify(id);
  EXPECT_EQ(v["Digest_signed"], prepared["Data"]["Digest"]);
  EXPECT_EQ(v["Digest_now"], unsigned_now);
  EXPECT_EQ(v["Match"], true);
  EXPECT_EQ(v["Chain_ok"], true);
  EXPECT_EQ(AsUser("/UserTaskSign/Verify", {{"T_task_id", id}})["Data"], v);

  // Changes straight in MySQL, each undone after: the record no longer matches its signature,
  // and the script agrees with the service on the changed record.
  struct Edit {
    const char* what;
    std::string change, undo;
  };
  const std::string table = "`Z_TaskData_" + id + "`";
  // Each undo has to restore the record exactly, since the loop compares the digest with the one
  // from before. The task's name shows the care this takes: its backslash and line break are
  // escaped once for C++ and once more for MySQL.
  const std::vector<Edit> edits = {
      {"a reading", "UPDATE " + table + " SET t_t = 3.6 WHERE ID = 5", "UPDATE " + table + " SET t_t = 3.5 WHERE ID = 5"},
      {"a reading's time", "UPDATE " + table + " SET t_time = '2024-05-01 08:01:00' WHERE ID = 6",
       "UPDATE " + table + " SET t_time = '2024-05-01 08:00:00' WHERE ID = 6"},
      {"an origin", "DELETE FROM TaskDataOrigin WHERE t_task_id = '" + id + "' AND t_origin = 3",
       "INSERT INTO TaskDataOrigin (t_task_id, t_row, t_origin) VALUES ('" + id + "', 7, 3)"},
      {"the protocol", "UPDATE TaskProtocol SET t_protocol = REPLACE(t_protocol, '\"T_max\":8', '\"T_max\":9') WHERE t_task_id = '" + id + "'",
       "UPDATE TaskProtocol SET t_protocol = REPLACE(t_protocol, '\"T_max\":9', '\"T_max\":8') WHERE t_task_id = '" + id + "'"},
      {"the task's name", "UPDATE Task SET t_name = '库A' WHERE t_task_id = '" + id + "'",
       "UPDATE Task SET t_name = '库|A\\\\1\\n号' WHERE t_task_id = '" + id + "'"},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(e.what);
    ASSERT_TRUE(db::Exec(ctx().db(), e.change, {}));
    v = Verify(id);
    EXPECT_EQ(v["Match"], false);
    EXPECT_NE(v["Digest_now"], unsigned_now);
    // It isn't enough that the digest differs: the script, working from the tables, must reach the
    // same new digest as the service.
    EXPECT_EQ(ScriptDigest(id), v["Digest_now"]) << BothTexts(id, 1);
    ASSERT_TRUE(db::Exec(ctx().db(), e.undo, {}));
    // Proves the undo worked, so the next edit starts from the signed record.
    EXPECT_EQ(Verify(id)["Digest_now"], unsigned_now);
  }
}

TEST_F(SignOffTest, TamperingInMySQLIsFoundByBothVerifications) {
  // One statement run straight in the database and what each verification must say about it. Each
  // case spoils one side only: damage to the trail leaves the signatures' chain whole, and damage
  // to the signatures or their state leaves the trail whole.
  struct Tamper {
    const char* what;
    std::string sql;  // "%" stands for the task id
    bool sign_chain_ok;
    int64_t first_bad;  // 0: the trail holds
  };
  // The trail of each task: 1 修改数据, 2 添加数据, 3 签署 编制, 4 添加数据.
  const std::vector<Tamper> cases = {
      {"an entry's old value edited", "UPDATE TaskAudit SET t_old = '{}' WHERE t_task_id = '%' AND t_seq = 1", true, 1},
      {"an entry's reason edited", "UPDATE TaskAudit SET t_reason = 'x' WHERE t_task_id = '%' AND t_seq = 4", true, 4},
      {"an entry removed", "DELETE FROM TaskAudit WHERE t_task_id = '%' AND t_seq = 2", true, 2},
      {"the newest entry removed", "DELETE FROM TaskAudit WHERE t_task_id = '%' AND t_seq = 4", true, 4},
      {"the whole trail removed", "DELETE FROM TaskAudit WHERE t_task_id = '%'", true, 1},
      {"a signature's comment edited", "UPDATE TaskSign SET t_comment = '改' WHERE t_task_id = '%'", false, 0},
      {"a signature's digest replaced", "UPDATE TaskSign SET t_digest = REPEAT('0', 64) WHERE t_task_id = '%'", false, 0},
      {"the newest signature removed", "DELETE FROM TaskSign WHERE t_task_id = '%'", false, 0},
      {"the record frozen by hand", "UPDATE TaskSignState SET t_approved = 1 WHERE t_task_id = '%'", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own task, because the damage isn't undone.
    const std::string id = TaskWithReadings();
    ASSERT_EQ(Admin("/TaskData/Up", {{"T_task_id", id}, {"Id", "5"}, {"T_t", "1"}, {"T_rh", "1"}})["Code"], 200);
    ASSERT_EQ(Admin("/TaskData/Add", {{"T_task_id", id}, {"T_sn", "S1"}, {"T_id", "1"}, {"T_time", "2024-05-01 09:00:00"}})["Code"], 200);
    ASSERT_EQ(Sign(admin_, id, "编制", "admin-pass")["Code"], 200);
    // The record now carries a signature, so this addition needs a reason. It becomes entry 4,
    // which the cases edit or remove as the newest.
    ASSERT_EQ(Admin("/TaskData/Add", {{"T_task_id", id}, {"T_sn", "S1"}, {"T_id", "1"}, {"Reason", "补"}})["Code"], 200);
    // Both chains must hold before the statement runs, so that a break found afterwards is due to
    // it.
    ASSERT_EQ(AuditVerify(id)["Chain_ok"], true);
    ASSERT_EQ(Verify(id)["Chain_ok"], true);
    std::string sql = c.sql;
    // Only the first "%" is replaced, so a statement must contain exactly one.
    sql.replace(sql.find('%'), 1, id);
    ASSERT_TRUE(db::Exec(ctx().db(), sql, {}));
    const auto a = AuditVerify(id);
    EXPECT_EQ(a["Chain_ok"], c.first_bad == 0);
    // The number is that of the first entry that fails. For a removed entry it is the number now
    // missing: taking away entry 4 leaves three sound ones and must still be reported as 4, and an
    // emptied trail as 1.
    if (c.first_bad) EXPECT_EQ(a["First_bad"], c.first_bad);
    else EXPECT_TRUE(a["First_bad"].is_null());
    EXPECT_EQ(Verify(id)["Chain_ok"], c.sign_chain_ok);
  }
}

}  // namespace

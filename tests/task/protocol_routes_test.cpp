// /TaskProtocol/Get, /TaskProtocol/Up and /UserTaskProtocol/Get over HTTP, and the stored rows
// behind them: defaults, merging, clearing, refusals that store nothing, owners, the operation
// log, and the protocol going with its task.
#include <cctype>
#include <thread>

#include "task/protocol.h"
#include "task_fixture.h"
#include "util/json.h"

namespace tasktest {
namespace {

using Json = util::Json;

Json Envelope(int code, const std::string& msg, Json data = nullptr) {
  return {{"Code", code}, {"Msg", msg}, {"Data", std::move(data)}};
}

Json DefaultProtocol() {
  return Json::parse(R"({"Study_type":null,"T_set":null,"RH_set":null,"T_min":null,"T_max":null,"RH_min":null,
    "RH_max":null,"Interval":60,"T_uniformity_max":null,"T_fluct_max":null,"T_dev_max":null,"Probes_min":null,
    "Duration_min_s":null,"Event_type":null,"Event_start":null,"Event_end":null,"Hold_min_s":null,"Recover_max_s":null,
    "Corrected":0})");
}

// Every field sent in another accepted form than the one stored.
const httplib::Params kFullParams = {
    {"Study_type", "满载 <A&B>"}, {"T_set", "5"},          {"RH_set", "50.5"},        {"T_min", "2"},
    {"T_max", "8"},              {"RH_min", "35"},        {"RH_max", "75"},          {"Interval", "300"},
    {"T_uniformity_max", "1.5"}, {"T_fluct_max", "0.5"},  {"T_dev_max", "2"},        {"Probes_min", "9"},
    {"Duration_min_s", "86400"}, {"Event_type", "door"},  {"Event_start", "2022-3-5 8:00"},
    {"Event_end", "2022-03-05T08:05:00"}, {"Hold_min_s", "3600"}, {"Recover_max_s", "900"}, {"Corrected", "+1"}};

Json FullProtocol() {
  return Json::parse(R"({"Study_type":"满载 <A&B>","T_set":5,"RH_set":50.5,"T_min":2,"T_max":8,"RH_min":35,
    "RH_max":75,"Interval":300,"T_uniformity_max":1.5,"T_fluct_max":0.5,"T_dev_max":2,"Probes_min":9,
    "Duration_min_s":86400,"Event_type":"door","Event_start":"2022-03-05 08:00:00","Event_end":"2022-03-05 08:05:00",
    "Hold_min_s":3600,"Recover_max_s":900,"Corrected":1})");
}

class ProtocolTest : public TaskTest {
 protected:
  Json Get(const std::string& id) const { return Admin("/TaskProtocol/Get", {{"T_task_id", id}}); }

  Json Up(const std::string& id, httplib::Params params) const {
    params.emplace("T_task_id", id);
    return Admin("/TaskProtocol/Up", params);
  }

  static int64_t StoredRows(const std::string& where = "1") {
    return db::QueryInt(ctx().db(), "SELECT COUNT(*) FROM `TaskProtocol` WHERE " + where, {}).value_or(-1);
  }
};

TEST_F(ProtocolTest, DefaultThenRoundTripWithLog) {
  const std::string id = NewTask("冷库验证");
  EXPECT_EQ(Get(id), Envelope(200, "ok!", DefaultProtocol()));
  EXPECT_EQ(StoredRows(), 0);  // reading stores nothing

  EXPECT_EQ(Up(id, kFullParams), Envelope(200, "ok!"));
  const Json got = Get(id);
  EXPECT_EQ(got, Envelope(200, "ok!", FullProtocol()));
  // The keys in the order of the record, whatever order the request had.
  std::vector<std::string> keys, want_keys;
  for (auto it = got["Data"].begin(); it != got["Data"].end(); ++it) keys.push_back(it.key());
  const Json defaults = DefaultProtocol();
  for (auto it = defaults.begin(); it != defaults.end(); ++it) want_keys.push_back(it.key());
  EXPECT_EQ(keys, want_keys);
  EXPECT_EQ(StoredRows(), 1);

  // One log row for the change: who, what, the task and the protocol as it now is.
  const auto logs = LogRows("任务管理");
  ASSERT_EQ(logs.size(), 2u);  // the task's add, then the protocol
  EXPECT_EQ(logs[1].Logs_uuid, kAdminUuid);
  EXPECT_EQ(logs[1].Logs_Title, "修改任务协议");
  EXPECT_EQ(Json::parse(logs[1].Logs_Txt), (Json{{"T_task_id", id}, {"T_protocol", FullProtocol()}}));
  EXPECT_NE(logs[1].Logs_Txt.find("\\u003cA\\u0026B\\u003e"), std::string::npos) << logs[1].Logs_Txt;

  // The stored row is found again through the database, not a cache.
  Srv().redis().Command({"FLUSHDB"});
  admin_ = Login("/Login_Admin_verification", "task_admin", "admin-pass");
  EXPECT_EQ(Get(id)["Data"], FullProtocol());
}

TEST_F(ProtocolTest, UpChangesOnlyTheParametersSent) {
  const std::string id = NewTask("t");
  ASSERT_EQ(Up(id, kFullParams)["Code"], 200);

  // One field: the others stay.
  EXPECT_EQ(Up(id, {{"T_max", "10.25"}})["Code"], 200);
  Json want = FullProtocol();
  want["T_max"] = 10.25;
  EXPECT_EQ(Get(id)["Data"], want);

  // Empty values clear; a cleared Interval reads as its default; an event can be dropped whole.
  EXPECT_EQ(Up(id, {{"Study_type", ""}, {"Interval", ""}, {"Event_type", ""}, {"Event_start", ""}, {"Event_end", ""},
                    {"Recover_max_s", ""}})["Code"],
            200);
  for (const char* k : {"Study_type", "Event_type", "Event_start", "Event_end", "Recover_max_s"}) want[k] = nullptr;
  want["Interval"] = 60;
  EXPECT_EQ(Get(id)["Data"], want);

  // Without an event the limits may go too; clearing everything gives the default again.
  httplib::Params clear_all;
  const Json defaults = DefaultProtocol();
  for (auto it = defaults.begin(); it != defaults.end(); ++it) clear_all.emplace(it.key(), "");
  EXPECT_EQ(Up(id, clear_all)["Code"], 200);
  EXPECT_EQ(Get(id)["Data"], DefaultProtocol());
  EXPECT_EQ(StoredRows(), 1);  // still one row for the task

  // A request without protocol parameters rewrites the protocol unchanged.
  EXPECT_EQ(Up(id, {{"T_set", "-18"}})["Code"], 200);
  EXPECT_EQ(Up(id, {})["Code"], 200);
  EXPECT_EQ(Get(id)["Data"]["T_set"], -18.0);
}

TEST_F(ProtocolTest, RefusedValuesStoreNothing) {
  const std::string id = NewTask("t");
  ASSERT_EQ(Up(id, kFullParams)["Code"], 200);
  const Json stored = Get(id);
  const size_t logged = LogRows("任务管理").size();
  struct Case {
    httplib::Params params;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {{{"Study_type", std::string(65, 'x')}}, "Study_type 错误!"},
      {{{"T_set", "warm"}}, "T_set 错误!"},
      {{{"RH_set", "nan"}}, "RH_set 错误!"},
      {{{"T_min", "1e400"}}, "T_min 错误!"},
      {{{"Interval", "0"}}, "Interval 错误!"},
      {{{"Interval", "3601"}}, "Interval 错误!"},
      {{{"T_uniformity_max", "-0.5"}}, "T_uniformity_max 错误!"},
      {{{"Probes_min", "0"}}, "Probes_min 错误!"},
      {{{"Duration_min_s", "1.5"}}, "Duration_min_s 错误!"},
      {{{"Event_type", "flood"}}, "Event_type 错误!"},
      {{{"Event_start", "2022-02-30"}}, "Event_start 错误!"},
      {{{"Corrected", "2"}}, "Corrected 错误!"},
      {{{"Corrected", "on"}}, "Corrected 错误!"},
      // A good value beside a bad one is not taken either.
      {{{"T_set", "4"}, {"Hold_min_s", "-1"}}, "Hold_min_s 错误!"},
      // The rules across fields, against the stored protocol (T_min 2, T_max 8, RH 35..75, a door opening).
      {{{"T_min", "9"}}, "T_max 错误!"},
      {{{"T_max", "1.5"}}, "T_max 错误!"},
      {{{"RH_max", "30"}}, "RH_max 错误!"},
      {{{"T_min", ""}}, "T_min 错误!"},
      {{{"T_max", ""}}, "T_max 错误!"},
      {{{"Event_start", ""}}, "Event_start 错误!"},
      {{{"Event_end", ""}}, "Event_end 错误!"},
      {{{"Event_end", "2022-03-05 07:59:00"}}, "Event_end 错误!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg + " " + Json(c.params).dump());
    EXPECT_EQ(Up(id, c.params), Envelope(202, c.msg));
    EXPECT_EQ(Get(id), stored);
  }
  EXPECT_EQ(LogRows("任务管理").size(), logged);

  // A power cut needs no end, so dropping it is allowed once the type changes.
  EXPECT_EQ(Up(id, {{"Event_type", "power"}, {"Event_end", ""}})["Code"], 200);
  EXPECT_EQ(Get(id)["Data"]["Event_end"], nullptr);
}

TEST_F(ProtocolTest, UnknownTasksOwnersAndTokens) {
  const std::string mine = NewTask("我的", kUserUuid);
  const std::string other = NewTask("别人的", "someone-else");
  ASSERT_EQ(Up(mine, {{"Study_type", "空载"}, {"T_min", "2"}})["Code"], 200);
  ASSERT_EQ(Up(other, {{"Study_type", "满载"}})["Code"], 200);

  // The owner reads the protocol as administrators do; another owner's task is no task.
  EXPECT_EQ(AsUser("/UserTaskProtocol/Get", {{"T_task_id", mine}}), Get(mine));
  EXPECT_EQ(AsUser("/UserTaskProtocol/Get", {{"T_task_id", mine}})["Data"]["Study_type"], "空载");
  std::string swapped = mine;
  for (char& c : swapped) c = std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c);

  const Json not_found = Envelope(201, "T_task_id 错误!");
  const Json refused = Envelope(302, "请重新登录!");
  struct Case {
    const char* name;
    const char* path;
    bool as_user;
    httplib::Params params;
    Json want;
  };
  const std::vector<Case> cases = {
      {"unknown task", "/TaskProtocol/Get", false, {{"T_task_id", "nosuchtask00"}}, not_found},
      {"no task id", "/TaskProtocol/Get", false, {}, not_found},
      {"another letter case", "/TaskProtocol/Get", false, {{"T_task_id", swapped}}, not_found},
      {"change of an unknown task", "/TaskProtocol/Up", false, {{"T_task_id", "nosuchtask00"}, {"T_min", "1"}}, not_found},
      {"unknown task id checked before the values", "/TaskProtocol/Up", false, {{"T_task_id", ""}, {"T_min", "x"}},
       not_found},
      {"another owner's task", "/UserTaskProtocol/Get", true, {{"T_task_id", other}}, not_found},
      {"users' unknown task", "/UserTaskProtocol/Get", true, {{"T_task_id", "nosuchtask00"}}, not_found},
      {"a user on the administrators' read", "/TaskProtocol/Get", true, {{"T_task_id", mine}}, refused},
      {"a user on the change", "/TaskProtocol/Up", true, {{"T_task_id", mine}, {"T_min", "1"}}, refused},
      {"an administrator on the users' read", "/UserTaskProtocol/Get", false, {{"T_task_id", mine}}, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.as_user ? AsUser(c.path, c.params) : Admin(c.path, c.params), c.want);
  }
  for (const char* path : {"/TaskProtocol/Get", "/TaskProtocol/Up", "/UserTaskProtocol/Get"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Srv().Post(path, {{"T_task_id", mine}}, ""), refused);
  }
  // Nothing of the refused requests reached the stored protocols.
  EXPECT_EQ(Get(mine)["Data"]["T_min"], 2.0);
  EXPECT_EQ(StoredRows(), 2);
}

TEST_F(ProtocolTest, GoneWithItsTask) {
  const std::string id = NewTask("t");
  const std::string kept = NewTask("kept");
  ASSERT_EQ(Up(id, kFullParams)["Code"], 200);
  ASSERT_EQ(Up(kept, {{"T_set", "3"}})["Code"], 200);
  ASSERT_EQ(StoredRows(), 2);

  EXPECT_EQ(Admin("/Task/Del", {{"T_task_id", id}}), Envelope(200, "ok!"));
  EXPECT_EQ(StoredRows("BINARY `t_task_id` = '" + id + "'"), 0);
  EXPECT_EQ(Get(id), Envelope(201, "T_task_id 错误!"));
  EXPECT_EQ(Get(kept)["Data"]["T_set"], 3.0);  // another task's protocol stays

  // A new task starts from the default.
  const std::string fresh = NewTask("fresh");
  EXPECT_EQ(Get(fresh)["Data"], DefaultProtocol());
  EXPECT_EQ(StoredRows(), 1);
}

// The model underneath: one row per task id compared byte for byte, whatever the order of
// concurrent writes; a stored text that is not a protocol is a failed read, not a default.
TEST_F(ProtocolTest, StoredRows) {
  task::TaskProtocol a, b;
  a.T_min = 1;
  b.T_min = 2;
  ASSERT_TRUE(task::Up_TaskProtocol(ctx().db(), "AbCdEf123456", a));
  ASSERT_TRUE(task::Up_TaskProtocol(ctx().db(), "aBcDeF123456", b));
  task::TaskProtocol out;
  ASSERT_EQ(task::Read_TaskProtocol(ctx().db(), "AbCdEf123456", out), task::ProtocolRead::kFound);
  EXPECT_EQ(out.T_min, 1.0);
  ASSERT_EQ(task::Read_TaskProtocol(ctx().db(), "aBcDeF123456", out), task::ProtocolRead::kFound);
  EXPECT_EQ(out.T_min, 2.0);
  EXPECT_EQ(task::Read_TaskProtocol(ctx().db(), "abcdef123456", out), task::ProtocolRead::kAbsent);
  ASSERT_TRUE(task::Delete_TaskProtocol(ctx().db(), "abcdef123456"));  // nothing stored is fine
  EXPECT_EQ(StoredRows(), 2);

  // Racing writes of one task leave one row holding one of the written protocols.
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([i] {
      task::TaskProtocol p;
      p.Interval = i + 1;
      EXPECT_TRUE(task::Up_TaskProtocol(ctx().db(), "race00000001", p));
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(StoredRows("`t_task_id` = 'race00000001'"), 1);
  ASSERT_EQ(task::Read_TaskProtocol(ctx().db(), "race00000001", out), task::ProtocolRead::kFound);
  ASSERT_TRUE(out.Interval);
  EXPECT_GE(*out.Interval, 1);
  EXPECT_LE(*out.Interval, 8);

  // A rewrite keeps the row's creation time and moves its update time.
  ASSERT_TRUE(db::Exec(ctx().db(),
                       "UPDATE `TaskProtocol` SET `create_time` = '2020-01-01 00:00:00', "
                       "`update_time` = '2020-01-01 00:00:00' WHERE `t_task_id` = 'race00000001'",
                       {}));
  ASSERT_TRUE(task::Up_TaskProtocol(ctx().db(), "race00000001", a));
  EXPECT_EQ(StoredRows("`t_task_id` = 'race00000001' AND `create_time` = '2020-01-01 00:00:00' AND "
                       "`update_time` > '2020-01-01 00:00:00'"),
            1);

  // A damaged row: the routes answer their failure and nothing is written or logged.
  const std::string id = NewTask("t");
  ASSERT_TRUE(db::Exec(ctx().db(), "INSERT INTO `TaskProtocol` (t_task_id, t_protocol) VALUES (?, 'not json')", {id}));
  EXPECT_EQ(task::Read_TaskProtocol(ctx().db(), id, out), task::ProtocolRead::kFailed);
  const size_t logged = LogRows("任务管理").size();
  EXPECT_EQ(Get(id), Envelope(202, "读取失败!"));
  EXPECT_EQ(Up(id, {{"T_min", "1"}}), Envelope(202, "修改失败!"));
  EXPECT_EQ(LogRows("任务管理").size(), logged);
  EXPECT_EQ(StoredRows("`t_protocol` = 'not json'"), 1);
}

}  // namespace
}  // namespace tasktest

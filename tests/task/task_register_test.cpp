// The task register over HTTP: lifecycle, listing rules, cache and log entries.
#include <cctype>

#include "task_fixture.h"
#include "util/json.h"

namespace tasktest {
namespace {

using Json = util::Json;

TEST_F(TaskTest, LifecycleAddGetUpDel) {
  const std::string id = NewTask("冷库验证", "owner-1");
  ASSERT_EQ(id.size(), 12u);
  EXPECT_TRUE(task::ValidTaskId(id));

  // The new task: listed state, no visits, empty slots, reply record without Id and owner.
  auto got = Admin("/Task/Get", {{"T_task_id", id}});
  ASSERT_EQ(got["Code"], 200);
  const Json& d = got["Data"];
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"T_task_id", "T_name", "T_doc1", "T_pdf1", "T_doc2", "T_pdf2", "T_doc3",
                                            "T_pdf3", "T_Visit", "T_State", "CreateTime", "UpdateTime"}));
  EXPECT_EQ(d["T_task_id"], id);
  EXPECT_EQ(d["T_name"], "冷库验证");
  EXPECT_EQ(d["T_State"], 1);
  EXPECT_EQ(d["T_Visit"], 0);
  EXPECT_EQ(d["T_doc1"], "");
  EXPECT_EQ(d["T_pdf3"], "");

  // Cached under the id, with the whole record; the data table exists and is empty.
  const auto ttl = Srv().redis().Command({"TTL", "redis_Task:" + id});
  ASSERT_TRUE(ttl);
  EXPECT_GT(ttl->integer, 0);
  EXPECT_LE(ttl->integer, 86400);
  const auto cached = task::Redis_Task_Get(ctx().tasks, id);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->T_uuid, "owner-1");
  EXPECT_GT(cached->Id, 0);
  EXPECT_EQ(Rows(id), 0);

  // The add is logged with the record as built: no id yet.
  auto logs = LogRows("任务管理");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Logs_uuid, kAdminUuid);
  EXPECT_EQ(logs[0].Logs_Title, "添加");
  const Json logged = Json::parse(logs[0].Logs_Txt);
  EXPECT_EQ(logged["Id"], 0);
  EXPECT_EQ(logged["T_task_id"], "");
  EXPECT_EQ(logged["T_uuid"], "owner-1");

  // Up: non-empty texts replace, a malformed state keeps the stored one, empty texts keep values.
  EXPECT_EQ(Admin("/Task/Up", {{"T_task_id", id}, {"T_doc1", "d1"}, {"T_pdf2", "p2"}, {"T_State", "x"}})["Code"], 200);
  EXPECT_EQ(Admin("/Task/Up", {{"T_task_id", id}, {"T_name", "改名"}, {"T_doc1", ""}})["Code"], 200);
  got = Admin("/Task/Get", {{"T_task_id", id}});
  EXPECT_EQ(got["Data"]["T_name"], "改名");
  EXPECT_EQ(got["Data"]["T_doc1"], "d1");
  EXPECT_EQ(got["Data"]["T_pdf2"], "p2");
  EXPECT_EQ(got["Data"]["T_State"], 1);
  // The database row agrees with what the cache serves.
  const auto row = db::ReadOne(ctx().db(), task::TaskTable(), db::Cond::Eq("T_task_id", id));
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row.value.T_name, "改名");
  EXPECT_EQ(row.value.T_doc1, "d1");

  // A state wider than the column is refused, not cut down.
  EXPECT_EQ(Admin("/Task/Up", {{"T_task_id", id}, {"T_State", "4294967297"}}),
            Json::parse(R"({"Code":202,"Msg":"修改失败!","Data":null})"));
  EXPECT_EQ(Admin("/Task/Get", {{"T_task_id", id}})["Data"]["T_State"], 1);

  // A task in another state leaves the lists but is still readable.
  EXPECT_EQ(Admin("/Task/Up", {{"T_task_id", id}, {"T_State", "0"}})["Code"], 200);
  EXPECT_EQ(Admin("/Task/List", {{"T_uuid", "owner-1"}})["Data"]["Num"], 0);
  EXPECT_EQ(Admin("/Task/Get", {{"T_task_id", id}})["Data"]["T_State"], 0);
  logs = LogRows("任务管理");
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[3].Logs_Title, "修改");
  EXPECT_EQ(Json::parse(logs[3].Logs_Txt)["T_State"], 0);

  // Del removes the row and the cache entry; the data table stays.
  EXPECT_EQ(Admin("/Task/Del", {{"T_task_id", id}}), Json::parse(R"({"Code":200,"Msg":"ok!","Data":null})"));
  EXPECT_EQ(Srv().redis().Command({"EXISTS", "redis_Task:" + id})->integer, 0);
  EXPECT_EQ(Admin("/Task/Get", {{"T_task_id", id}}), Json::parse(R"({"Code":201,"Msg":"Id 错误!","Data":null})"));
  EXPECT_EQ(Rows(id), 0);  // still there
  logs = LogRows("任务管理");
  ASSERT_EQ(logs.size(), 5u);
  EXPECT_EQ(logs[4].Logs_Title, "删除");
  EXPECT_EQ(Json::parse(logs[4].Logs_Txt)["T_task_id"], id);
}

TEST_F(TaskTest, UnknownIdsAndFailures) {
  const Json not_found = Json::parse(R"({"Code":201,"Msg":"Id 错误!","Data":null})");
  EXPECT_EQ(Admin("/Task/Get", {{"T_task_id", "nosuchtask00"}}), not_found);
  EXPECT_EQ(Admin("/Task/Up", {{"T_task_id", "nosuchtask00"}, {"T_name", "x"}}), not_found);
  // Deleting an unknown task is answered "ok!" and logs nothing.
  EXPECT_EQ(Admin("/Task/Del", {{"T_task_id", "nosuchtask00"}})["Code"], 200);
  EXPECT_TRUE(LogRows("任务管理").empty());

  // The id is matched byte for byte: another letter case names no task.
  const std::string id = NewTask("t");
  std::string swapped = id;
  for (char& c : swapped) c = std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c);
  ASSERT_NE(swapped, id);
  EXPECT_EQ(Admin("/Task/Get", {{"T_task_id", swapped}}), not_found);
  Srv().redis().Command({"FLUSHDB"});  // also when the database is asked
  admin_ = Login("/Login_Admin_verification", "task_admin", "admin-pass");
  EXPECT_EQ(Admin("/Task/Get", {{"T_task_id", swapped}}), not_found);
  EXPECT_EQ(Admin("/Task/Get", {{"T_task_id", id}})["Code"], 200);
}

TEST_F(TaskTest, TokenChecks) {
  const Json refused = Json::parse(R"({"Code":302,"Msg":"请重新登录!","Data":null})");
  for (const char* path : {"/Task/List", "/Task/Get", "/Task/Add", "/Task/Up", "/Task/Del",
                           "/TaskData/Extract_TaskData", "/TaskData/TaskDataClass_List", "/TaskData/List",
                           "/TaskData/Add", "/TaskData/AddS", "/TaskData/Up", "/TaskData/Del", "/TaskData/DelTid",
                           "/TaskData/Check"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Srv().Post(path, {}, ""), refused);
    EXPECT_EQ(AsUser(path), refused);  // a user's token fails the administrator check
  }
  for (const char* path : {"/UserTask/List", "/UserTaskData/List"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Admin(path), refused);
  }
  EXPECT_TRUE(LogRows("任务管理").empty());
}

TEST_F(TaskTest, ListingRules) {
  // Nothing yet: null list, no pages, a pager with the current page only.
  auto r = Admin("/Task/List");
  EXPECT_EQ(r["Data"], Json::parse(R"({"List":null,"Num":0,"Page":1,"Page_size":0,"Pages":[{"A":3,"V":1}]})"));

  for (int i = 0; i < 12; ++i) NewTask("Alpha " + std::to_string(i), kUserUuid);
  NewTask("owner-less alpha");
  NewTask("other owner ALPHA", "someone-else");
  NewTask("Beta", kUserUuid);
  // A NULL name never matches the contains test.
  db::Exec(ctx().db(), "UPDATE `Task` SET `t_name` = NULL WHERE `t_name` = 'Beta'", {});
  Srv().redis().Command({"FLUSHDB"});
  admin_ = Login("/Login_Admin_verification", "task_admin", "admin-pass");
  user_ = Login("/Login_verification", "task_user", "user-pass");

  // Without T_uuid only owner-less tasks are listed.
  r = Admin("/Task/List");
  EXPECT_EQ(r["Data"]["Num"], 1);
  EXPECT_EQ(r["Data"]["List"][0]["T_name"], "owner-less alpha");

  // Case-insensitive contains on the name; newest first; paging with defaults for page <= 0.
  r = Admin("/Task/List", {{"T_uuid", kUserUuid}, {"T_name", "ALPHA"}, {"page", "-3"}, {"page_z", "0"}});
  EXPECT_EQ(r["Data"]["Num"], 12);
  EXPECT_EQ(r["Data"]["Page"], 1);
  EXPECT_EQ(r["Data"]["Page_size"], 2);
  ASSERT_EQ(r["Data"]["List"].size(), 10u);
  EXPECT_EQ(r["Data"]["List"][0]["T_name"], "Alpha 11");
  EXPECT_FALSE(r["Data"]["List"][0].contains("T_uuid"));
  EXPECT_FALSE(r["Data"]["List"][0].contains("Id"));

  r = Admin("/Task/List", {{"T_uuid", kUserUuid}, {"page", "3"}, {"page_z", "5"}});
  EXPECT_EQ(r["Data"]["Num"], 12);  // the NULL-named task is not counted
  EXPECT_EQ(r["Data"]["Page_size"], 3);
  ASSERT_EQ(r["Data"]["List"].size(), 2u);
  EXPECT_EQ(r["Data"]["List"][1]["T_name"], "Alpha 0");
  // An absurd page number reads an empty page.
  r = Admin("/Task/List", {{"T_uuid", kUserUuid}, {"page", "9223372036854775807"}, {"page_z", "7"}});
  EXPECT_EQ(r["Code"], 200);
  EXPECT_EQ(r["Data"]["Num"], 12);
  EXPECT_EQ(r["Data"]["List"], nullptr);

  // A user sees exactly their own tasks; there is no owner parameter to widen that.
  r = AsUser("/UserTask/List", {{"T_uuid", "someone-else"}, {"page_z", "100"}});
  EXPECT_EQ(r["Code"], 200);
  EXPECT_EQ(r["Data"]["Num"], 12);
  r = AsUser("/UserTask/List", {{"T_name", "11"}});
  ASSERT_EQ(r["Data"]["List"].size(), 1u);
  EXPECT_EQ(r["Data"]["List"][0]["T_name"], "Alpha 11");
}

// The administrators' list of every owner (T_uuid_any=1): owner-less tasks, users' tasks and tasks
// of an owner no user has any more, each with its owner's uuid, name and account.
TEST_F(TaskTest, ListOfEveryOwner) {
  account::User other;
  other.T_uuid = "c0000000-0000-4000-8000-000000000003";
  other.T_name = "另一个用户";
  other.T_user = "task_other";
  other.T_State = 1;
  ASSERT_TRUE(db::Insert(ctx().db(), account::UserTable(), other));
  const std::string mine = NewTask("冷库 mine", kUserUuid);
  const std::string nobody = NewTask("冷库 nobody");
  const std::string theirs = NewTask("冷库 theirs", other.T_uuid);
  const std::string gone = NewTask("冷库 gone", "d0000000-0000-4000-8000-00000000dead");
  const std::string hidden = NewTask("冷库 hidden", kUserUuid);
  ASSERT_EQ(Admin("/Task/Up", {{"T_task_id", hidden}, {"T_State", "0"}})["Code"], 200);
  NewTask("Beta", other.T_uuid);

  struct Owner {
    std::string id, uuid, name, user;
  };
  struct Case {
    std::string label;
    httplib::Params params;
    int64_t num;
    std::vector<Owner> want;  // the page, newest first
  };
  const std::vector<Case> cases = {
      {"every owner, name filter",
       {{"T_uuid_any", "1"}, {"T_name", "冷库"}},
       4,
       {{gone, "d0000000-0000-4000-8000-00000000dead", "", ""},
        {theirs, other.T_uuid, "另一个用户", "task_other"},
        {nobody, "", "", ""},
        {mine, kUserUuid, "用户", "task_user"}}},
      {"every owner, second page of two",
       {{"T_uuid_any", "1"}, {"T_name", "冷库"}, {"page", "2"}, {"page_z", "2"}},
       4,
       {{nobody, "", "", ""}, {mine, kUserUuid, "用户", "task_user"}}},
      {"narrowed to one owner", {{"T_uuid_any", "1"}, {"T_uuid", other.T_uuid}}, 2,
       {{"", other.T_uuid, "另一个用户", "task_other"}, {theirs, other.T_uuid, "另一个用户", "task_other"}}},
      {"a name that matches nothing", {{"T_uuid_any", "1"}, {"T_name", "%"}}, 0, {}},
      {"past the last page", {{"T_uuid_any", "1"}, {"page", "9"}}, 5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto r = Admin("/Task/List", c.params);
    ASSERT_EQ(r["Code"], 200) << r.dump();
    EXPECT_EQ(r["Data"]["Num"], c.num);
    if (c.want.empty()) {
      EXPECT_EQ(r["Data"]["List"], nullptr);
      continue;
    }
    ASSERT_EQ(r["Data"]["List"].size(), c.want.size()) << r.dump();
    for (size_t i = 0; i < c.want.size(); ++i) {
      const Json& rec = r["Data"]["List"][i];
      if (!c.want[i].id.empty()) {
        EXPECT_EQ(rec["T_task_id"], c.want[i].id) << i;
      }
      EXPECT_EQ(rec["T_uuid"], c.want[i].uuid) << i;
      EXPECT_EQ(rec["Owner_name"], c.want[i].name) << i;
      EXPECT_EQ(rec["Owner_user"], c.want[i].user) << i;
      EXPECT_FALSE(rec.contains("Id"));
    }
  }

  // The record is the Task_R of /Task/Get followed by the owner.
  const auto one = Admin("/Task/List", {{"T_uuid_any", "1"}, {"T_name", "mine"}});
  ASSERT_EQ(one["Data"]["List"].size(), 1u);
  Json want = Admin("/Task/Get", {{"T_task_id", mine}})["Data"];
  want["T_uuid"] = kUserUuid;
  want["Owner_name"] = "用户";
  want["Owner_user"] = "task_user";
  EXPECT_EQ(one["Data"]["List"][0], want);

  // Any other value of T_uuid_any leaves today's reply as it is: owner-less tasks without T_uuid,
  // one owner's with it, records without owners.
  for (const char* flag : {"0", "2", "yes", ""}) {
    SCOPED_TRACE(flag);
    EXPECT_EQ(Admin("/Task/List", {{"T_uuid_any", flag}}), Admin("/Task/List"));
    EXPECT_EQ(Admin("/Task/List", {{"T_uuid_any", flag}, {"T_uuid", kUserUuid}}),
              Admin("/Task/List", {{"T_uuid", kUserUuid}}));
  }
  const auto plain = Admin("/Task/List");
  ASSERT_EQ(plain["Data"]["Num"], 1);
  EXPECT_FALSE(plain["Data"]["List"][0].contains("Owner_name"));
}

// /UserTask/Get: a user reads one of their own tasks, whatever its state, and nothing else.
TEST_F(TaskTest, UserReadsOwnTask) {
  const std::string mine = NewTask("冷库 mine", kUserUuid);
  const std::string other = NewTask("冷库 other", "someone-else");
  ASSERT_EQ(Admin("/Task/Up", {{"T_task_id", mine}, {"T_State", "0"}})["Code"], 200);
  const auto got = AsUser("/UserTask/Get", {{"T_task_id", mine}});
  ASSERT_EQ(got["Code"], 200);
  EXPECT_EQ(got["Data"], Admin("/Task/Get", {{"T_task_id", mine}})["Data"]);

  const Json unknown = Json::parse(R"({"Code":201,"Msg":"Id 错误!","Data":null})");
  EXPECT_EQ(AsUser("/UserTask/Get", {{"T_task_id", other}}), unknown);
  EXPECT_EQ(AsUser("/UserTask/Get", {{"T_task_id", "nosuchtask00"}}), unknown);
  EXPECT_EQ(AsUser("/UserTask/Get"), unknown);
  EXPECT_EQ(Admin("/UserTask/Get", {{"T_task_id", mine}}),
            Json::parse(R"({"Code":302,"Msg":"请重新登录!","Data":null})"));
}

TEST_F(TaskTest, DataTableNamesAndCreation) {
  struct Case {
    std::string id;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"abcdefABCD12", true},
                                         {"abcdefABCD1", false},
                                         {"abcdefABCD123", false},
                                         {"abcdefABCD1_", false},
                                         {"abc-efABCD12", false},
                                         {"abcdef`BCD12", false},
                                         {"abcdéABCD12", false},
                                         {"", false}}) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(task::ValidTaskId(c.id), c.ok);
    const auto table = task::TaskDataTable::For(c.id);
    EXPECT_EQ(table.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(table->name(), "Z_TaskData_" + c.id);
    } else {
      // Turned away before any statement, as input that cannot be used.
      EXPECT_TRUE(table.Is(util::Failure::kBadInput));
      EXPECT_TRUE(task::CREATE_TaskData(ctx().db(), c.id).Is(util::Failure::kBadInput));
      EXPECT_TRUE(task::Add_TaskData(ctx().db(), c.id, "A1", "1", "1", "1", "2022-03-05 08:00:00")
                      .Is(util::Failure::kBadInput));
      EXPECT_TRUE(task::Read_TaskData_ById_ClassList(ctx().db(), c.id).Is(util::Failure::kBadInput));
    }
  }

  // A table left under the same name is dropped and recreated empty; the first row gets ID 5 and
  // values keep one decimal.
  const std::string id = "TblTest12345";
  ASSERT_TRUE(task::CREATE_TaskData(ctx().db(), id));
  ASSERT_TRUE(task::Add_TaskData(ctx().db(), id, "A1", "1", "1", "1", "2022-03-05 08:00:00"));
  ASSERT_TRUE(task::CREATE_TaskData(ctx().db(), id));
  EXPECT_EQ(Rows(id), 0);
  ASSERT_TRUE(task::Add_TaskData(ctx().db(), id, "A1", "3", "12.345", "-7.26", "2022-03-05 08:07:09"));
  const auto page = task::Read_TaskData_ById_List(ctx().db(), id, "A1", task::kAnyId, "", "", 1, 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->list.size(), 1u);
  EXPECT_EQ(task::ToJson(page->list[0]),
            Json::parse(R"({"ID":5,"T_sn":"A1","T_id":3,"T_t":12.3,"T_rh":-7.3,"T_time":"2022-3-05 08:07:09"})"));
  // The table carries exactly the declared columns and options.
  const auto create = db::QueryAll(ctx().db(), "SHOW CREATE TABLE `Z_TaskData_" + id + "`", {});
  ASSERT_TRUE(create && create->size() == 1);
  const std::string text = (*create)[0].values[1].value_or("");
  EXPECT_NE(text.find("`t_t` float(6,1) DEFAULT NULL"), std::string::npos) << text;
  EXPECT_NE(text.find("`t_time` datetime DEFAULT NULL"), std::string::npos) << text;
  EXPECT_NE(text.find("ROW_FORMAT=DYNAMIC"), std::string::npos) << text;
}

}  // namespace
}  // namespace tasktest

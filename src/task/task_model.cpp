#include "task/task_model.h"

#include "db/counted.h"
#include <algorithm>

#include "cache/record_json.h"
#include "db/mapper.h"
#include "http/reply.h"
#include "logs/println.h"
#include "task/origin.h"
#include "task/protocol.h"
#include "task/task_data_model.h"
#include "util/json.h"
#include "util/random.h"

namespace task {

const db::Table<Task>& TaskTable() {
  using F = db::Field<Task>;
  static const auto t = db::Table<Task>::Stamped("Task", {F("T_task_id", &Task::T_task_id),
                                                          F("T_uuid", &Task::T_uuid),
                                                          F("T_name", &Task::T_name),
                                                          F("T_doc1", &Task::T_doc1),
                                                          F("T_pdf1", &Task::T_pdf1),
                                                          F("T_doc2", &Task::T_doc2),
                                                          F("T_pdf2", &Task::T_pdf2),
                                                          F("T_doc3", &Task::T_doc3),
                                                          F("T_pdf3", &Task::T_pdf3),
                                                          F("T_Visit", &Task::T_Visit).NotNull(),
                                                          F("T_State", &Task::T_State).NotNull()});
  return t;
}

namespace {

// The JSON form of Task_RJson.
const db::Table<Task>& Task_RTable() {
  static const auto t = TaskTable().View("Task_R", {"T_task_id", "T_name", "T_doc1", "T_pdf1", "T_doc2", "T_pdf2",
                                                    "T_doc3", "T_pdf3", "T_Visit", "T_State", "CreateTime",
                                                    "UpdateTime"});
  return t;
}

// Exact (byte for byte) lookup: the column's collation would also match other letter cases.
const std::string kReadTaskSql = "SELECT " + db::SelectList(TaskTable().info()) +
                                 " FROM `Task` WHERE `t_task_id` = ? AND BINARY `t_task_id` = ? "
                                 "ORDER BY `ID` LIMIT 1";

// The administrators' list of every owner: the task's columns, its owner's name and account (a
// user's uuid is drawn once per user, so the join gives at most one owner) and the number of rows
// that match, whatever the page. The name filter is the mapper's contains test; an empty owner
// argument matches every owner.
const std::string kAnyOwnerWhere =
    " WHERE t.`t__state` = 1 AND LOWER(t.`t_name`) LIKE LOWER(?) ESCAPE '!' AND (? = '' OR t.`t_uuid` = ?)";

std::string TaskColumnsOf(const char* alias) {
  std::string s;
  for (const auto& c : TaskTable().info().columns) {
    if (!s.empty()) s += ", ";
    s += alias;
    s += ".`" + c.column + "`";
  }
  return s;
}

const std::string kAnyOwnerListSql = "SELECT " + TaskColumnsOf("t") +
                                     ", u.`t_name`, u.`t_user`, (SELECT COUNT(*) FROM `Task` t" + kAnyOwnerWhere +
                                     ") FROM `Task` t LEFT JOIN `User` u ON t.`t_uuid` <> '' AND u.`t_uuid` = t.`t_uuid`" +
                                     kAnyOwnerWhere + " ORDER BY t.`ID` DESC LIMIT ? OFFSET ?";
const std::string kAnyOwnerCountSql = "SELECT COUNT(*) FROM `Task` t" + kAnyOwnerWhere;

}  // namespace

util::Json Task_RJson(const Task& t) { return Task_RTable().ToJson(t); }

util::Json Task_RListJson(const std::vector<Task>& list) {
  if (list.empty()) return nullptr;
  util::Json arr = util::Json::array();
  for (const auto& r : list) arr.push_back(Task_RJson(r));
  return arr;
}

void RegisterTables(db::Registry& registry, cache::RecordCache& tasks, const core::Config& c) {
  registry.Register(TaskTable().info());
  RegisterOriginTables(registry);
  registry.Register(TaskProtocolTable().info());
  tasks.Open("redis_Task", c.Redis_address, c.Redis_dbNum, c.Redis_password, false,
                      cache::ParseSentinels(c.Redis_sentinels, c.Redis_master_name));
}

bool Redis_Task_Set(cache::RecordCache& tasks, const std::string& key, const Task& r) {
  return cache::PutRecord(tasks, TaskTable(), key, r);
}

std::optional<Task> Redis_Task_Get(cache::RecordCache& tasks, const std::string& key) {
  return cache::GetRecord(tasks, TaskTable(), key);
}

util::Result<Task> Read_Task(db::Pool& pool, cache::RecordCache& tasks, const std::string& T_task_id) {
  if (auto cached = Redis_Task_Get(tasks, T_task_id)) return std::move(*cached);
  std::optional<Task> found;
  const bool ok = db::Query(pool, kReadTaskSql, {T_task_id, T_task_id}, [&](const db::Row& row) {
    Task t{};
    const auto& fields = TaskTable().fields();
    for (size_t i = 0; i < fields.size() && i < row.values.size(); ++i) fields[i].SetText(t, row.values[i]);
    found = std::move(t);
    return false;
  });
  if (!ok) return util::Fail(util::Failure::kConnection, "task not read");
  if (!found) return util::Fail(util::Failure::kNotFound);
  Redis_Task_Set(tasks, T_task_id, *found);
  return std::move(*found);
}

util::Result<std::string> Add_Task(db::Pool& pool, cache::RecordCache& tasks, Task r) {
  int64_t counter = util::RandomCounterStart();
  while (true) {
    r.T_task_id = util::GetRandstring(12, "", counter);
    // A read error counts as "free": the insert below then fails the same way and is reported.
    const auto n = db::Count(pool, TaskTable(), db::Cond::Eq("T_task_id", r.T_task_id));
    if (!n || *n == 0) break;
    ++counter;
  }
  r.Id = 0;
  if (!db::Insert(pool, TaskTable(), r)) {
    logs::Println("Add_Task: insert failed for", r.T_task_id);
    return util::Fail(util::Failure::kRefused, "task not inserted");
  }
  CREATE_TaskData(pool, r.T_task_id);
  // A protocol left under this id (its task's delete could not drop it) is not the new task's.
  Delete_TaskProtocol(pool, r.T_task_id);
  Redis_Task_Set(tasks, r.T_task_id, r);
  return r.T_task_id;
}

util::Status Update_Task(db::Pool& pool, cache::RecordCache& tasks, Task m, const std::vector<std::string>& cols) {
  if (!db::UpdateCounted(pool, TaskTable(), m, cols)) return util::Fail(util::Failure::kRefused, "task not updated");
  Redis_Task_Set(tasks, m.T_task_id, m);
  return util::Ok();
}

util::Status Delete_Task(db::Pool& pool, cache::RecordCache& tasks, const Task& v) {
  if (!db::DeleteCounted(pool, TaskTable(), v)) return util::Fail(util::Failure::kRefused, "task not deleted");
  tasks.Delete(v.T_task_id);
  // The data table stays, but nothing reads it any more: its origins and extraction record go.
  // A failure is only logged (the entries are unreachable without the task).
  if (!Clear_TaskData_Origins(pool, v.T_task_id) || !Delete_TaskExtraction(pool, v.T_task_id))
    logs::Println("Delete_Task: origins or extraction record of", v.T_task_id, "not dropped");
  // The protocol goes with its task; when it cannot, the task stays deleted (failure logged) and
  // a new task drawing the same id drops it.
  Delete_TaskProtocol(pool, v.T_task_id);
  return util::Ok();
}

util::Result<TaskPage> Read_UserTask_List(db::Pool& pool, const std::string& T_uuid, const std::string& T_name,
                                          int64_t page, int64_t page_z) {
  db::ListArgs args;
  args.where = db::Cond::Contains("T_name", T_name) && db::Cond::Eq("T_uuid", T_uuid) &&
               db::Cond::Eq("T_State", int64_t{1});
  args.order = {"-Id"};
  args.offset = http::PageArgs{page, page_z}.Offset();
  args.limit = page_z;
  return db::ReadCountedPage(pool, TaskTable(), args);
}

util::Result<OwnedTaskPage> Read_Task_List_AnyOwner(db::Pool& pool, const std::string& T_uuid,
                                                    const std::string& T_name, int64_t page, int64_t page_z) {
  OwnedTaskPage out;
  const std::string like = db::LikeContains(T_name);
  const std::vector<db::Value> where = {like, T_uuid, T_uuid};
  std::vector<db::Value> binds = where;
  binds.insert(binds.end(), where.begin(), where.end());
  binds.push_back(page_z);
  binds.push_back(http::PageArgs{page, page_z}.Offset());
  const size_t n = TaskTable().fields().size();
  std::optional<int64_t> total;
  const bool ok = db::Query(pool, kAnyOwnerListSql, binds, [&](const db::Row& row) {
    if (row.values.size() < n + 3) return false;
    OwnedTask o;
    o.task = db::RecordOf(TaskTable(), row);
    o.Owner_name = row.values[n].value_or("");
    o.Owner_user = row.values[n + 1].value_or("");
    if (!total) total = row.values[n + 2] ? db::ParseInt64(*row.values[n + 2]) : 0;
    out.list.push_back(std::move(o));
    return true;
  });
  if (!ok) {
    logs::Println("Read_Task_List_AnyOwner: the list could not be read");
    return util::Fail(util::Failure::kConnection, "task page not read");
  }
  if (total) {
    out.total = *total;
    return out;
  }
  // A page past the end carries no count: it is asked for on its own.
  const auto counted = db::QueryInt(pool, kAnyOwnerCountSql, where);
  if (!counted) {
    logs::Println("Read_Task_List_AnyOwner: the count could not be read");
    return util::Fail(util::Failure::kConnection, "task count not read");
  }
  out.total = *counted;
  return out;
}

util::Json OwnedTaskListJson(const std::vector<OwnedTask>& list) {
  if (list.empty()) return nullptr;
  util::Json arr = util::Json::array();
  for (const auto& o : list) {
    util::Json j = Task_RJson(o.task);
    j["T_uuid"] = o.task.T_uuid;
    j["Owner_name"] = o.Owner_name;
    j["Owner_user"] = o.Owner_user;
    arr.push_back(std::move(j));
  }
  return arr;
}

}  // namespace task

#include "task/origin.h"

#include <algorithm>

#include "db/mapper.h"
#include "db/mysql.h"
#include "db/table.h"
#include "logs/println.h"
#include "task/task_data_model.h"

namespace task {
namespace {

// Keyed by task and row: a task's entries are one range of the primary key, read in one short
// scan whatever the size of the task's table. The task id is compared byte for byte.
constexpr const char* kCreateTaskDataOriginSql =
    "CREATE TABLE IF NOT EXISTS `TaskDataOrigin` ("
    "`t_task_id` varchar(16) CHARACTER SET ascii COLLATE ascii_bin NOT NULL, "
    "`t_row` int NOT NULL, "
    "`t_origin` tinyint NOT NULL, "
    "PRIMARY KEY (`t_task_id`, `t_row`)) ENGINE=InnoDB";

constexpr const char* kReadOriginsSql =
    "SELECT `t_row`, `t_origin` FROM `TaskDataOrigin` WHERE `t_task_id` = ?";
constexpr const char* kClearOriginsSql = "DELETE FROM `TaskDataOrigin` WHERE `t_task_id` = ?";
constexpr const char* kDropOriginSql = "DELETE FROM `TaskDataOrigin` WHERE `t_task_id` = ? AND `t_row` = ?";

// Row IDs per statement of Set_TaskData_Origin.
constexpr size_t kSetChunk = 1000;

std::optional<Origin> OriginFromCode(int64_t code) {
  switch (code) {
    case 1: return Origin::kFilled;
    case 2: return Origin::kEntered;
    case 3: return Origin::kEdited;
    default: return std::nullopt;
  }
}

// The extraction record as stored: one row per task, keyed by the task id.
struct TaskExtraction {
  std::string T_task_id;
  int64_t T_Class_id = 0;
  std::string Class_name;
  std::string Time_start, Time_end;
  int64_t Rows = 0;
  std::string T_uuid;
  std::string Time;  // datetime column, read back as "2022-03-05 08:00:00"
};

const db::Table<TaskExtraction>& TaskExtractionTable() {
  static const db::Table<TaskExtraction> t(
      "TaskExtraction",
      {db::Field<TaskExtraction>("T_task_id", &TaskExtraction::T_task_id).Size(16).Key(),
       db::Field<TaskExtraction>("T_Class_id", &TaskExtraction::T_Class_id).NotNull(),
       db::Field<TaskExtraction>("Class_name", &TaskExtraction::Class_name).NotNull(),
       db::Field<TaskExtraction>("Time_start", &TaskExtraction::Time_start).NotNull(),
       db::Field<TaskExtraction>("Time_end", &TaskExtraction::Time_end).NotNull(),
       db::Field<TaskExtraction>("Rows", &TaskExtraction::Rows).NotNull(),
       db::Field<TaskExtraction>("T_uuid", &TaskExtraction::T_uuid).NotNull(),
       db::Field<TaskExtraction>("Time", &TaskExtraction::Time).Type("datetime")});
  return t;
}

// One statement replaces the record, so a reader sees the old record or the new one.
constexpr const char* kSaveExtractionSql =
    "INSERT INTO `TaskExtraction` (`t_task_id`, `t__class_id`, `class_name`, `time_start`, `time_end`, `rows`, "
    "`t_uuid`, `time`) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE `t__class_id` = VALUES(`t__class_id`), "
    "`class_name` = VALUES(`class_name`), `time_start` = VALUES(`time_start`), `time_end` = VALUES(`time_end`), "
    "`rows` = VALUES(`rows`), `t_uuid` = VALUES(`t_uuid`), `time` = VALUES(`time`)";

}  // namespace

const char* OriginName(Origin o) {
  switch (o) {
    case Origin::kExtracted: return "extracted";
    case Origin::kFilled: return "filled";
    case Origin::kEntered: return "entered";
    case Origin::kEdited: return "edited";
  }
  return "extracted";
}

void RegisterOriginTables(db::Registry& registry) { registry.Register(TaskExtractionTable().info()); }

bool Create_TaskDataOrigin(db::Pool& pool) {
  logs::EchoNow(std::string(kCreateTaskDataOriginSql) + "\n");
  return db::Exec(pool, kCreateTaskDataOriginSql, {}).has_value();
}


std::optional<OriginMap> Read_TaskData_Origins(db::Target target, const std::string& T_task_id) {
  if (!ValidTaskId(T_task_id)) return std::nullopt;
  OriginMap out;
  const bool ok = db::Query(target, kReadOriginsSql, {T_task_id}, [&](const db::Row& row) {
    const auto& v = row.values;
    if (v.size() < 2 || !v[0] || !v[1]) return true;
    if (const auto o = OriginFromCode(db::ParseInt64(*v[1]))) out[db::ParseInt64(*v[0])] = *o;
    return true;
  });
  if (!ok) {
    logs::Println("Read_TaskData_Origins: entries of", T_task_id, "could not be read");
    return std::nullopt;
  }
  return out;
}

bool Set_TaskData_Origin(db::Conn& conn, const std::string& T_task_id, const std::vector<int64_t>& ids, Origin o) {
  const auto table = TaskDataTableName(T_task_id);
  if (!table) return false;
  // The entry is taken from the task's table: an ID without a row (an update of a missing row, a
  // row deleted meanwhile) gets none, so no entry waits for a later row to take its ID.
  const std::string head = "INSERT INTO `TaskDataOrigin` (`t_task_id`, `t_row`, `t_origin`) SELECT ?, `ID`, ? FROM `" +
                           *table + "` WHERE `ID` IN (";
  const std::string tail = ") ON DUPLICATE KEY UPDATE `t_origin` = VALUES(`t_origin`)";
  for (size_t at = 0; at < ids.size(); at += kSetChunk) {
    const size_t end = std::min(ids.size(), at + kSetChunk);
    std::string sql = head;
    std::vector<db::Value> binds{T_task_id, int64_t{static_cast<int8_t>(o)}};
    binds.reserve(2 + end - at);
    for (size_t i = at; i < end; ++i) {
      sql += i == at ? "?" : ", ?";
      binds.emplace_back(ids[i]);
    }
    if (!db::Exec(conn, sql + tail, binds)) {
      logs::Println("Set_TaskData_Origin: entries of", T_task_id, "not written as", OriginName(o));
      return false;
    }
  }
  return true;
}

bool Set_TaskData_Origin(db::Pool& pool, const std::string& T_task_id, const std::vector<int64_t>& ids,
                         Origin o) {
  if (ids.empty()) return TaskDataTableName(T_task_id).has_value();
  db::Lease lease = pool.Acquire();
  if (!lease) {
    logs::Println("Set_TaskData_Origin: no connection for", T_task_id);
    return false;
  }
  return Set_TaskData_Origin(lease.conn(), T_task_id, ids, o);
}

bool Clear_TaskData_Origins(db::Conn& conn, const std::string& T_task_id) {
  if (!ValidTaskId(T_task_id)) return false;
  return db::Exec(conn, kClearOriginsSql, {T_task_id}).has_value();
}

bool Clear_TaskData_Origins(db::Pool& pool, const std::string& T_task_id) {
  if (!ValidTaskId(T_task_id)) return false;
  return db::Exec(pool, kClearOriginsSql, {T_task_id}).has_value();
}


bool Drop_TaskData_Origin(db::Target target, const std::string& T_task_id, int64_t ID) {
  if (!ValidTaskId(T_task_id)) return false;
  return db::Exec(target, kDropOriginSql, {T_task_id, ID}).has_value();
}

bool Prune_TaskData_Origins(db::Conn& conn, const std::string& T_task_id) {
  const auto table = TaskDataTableName(T_task_id);
  if (!table) return false;
  const std::string sql = "DELETE o FROM `TaskDataOrigin` o LEFT JOIN `" + *table +
                          "` d ON d.`ID` = o.`t_row` WHERE o.`t_task_id` = ? AND d.`ID` IS NULL";
  return db::Exec(conn, sql, {T_task_id}).has_value();
}

bool Prune_TaskData_Origins(db::Pool& pool, const std::string& T_task_id) {
  db::Lease lease = pool.Acquire();
  if (!lease) return false;
  return Prune_TaskData_Origins(lease.conn(), T_task_id);
}

bool Save_TaskExtraction(db::Pool& pool, const std::string& T_task_id, const ExtractionRecord& r) {
  if (!ValidTaskId(T_task_id)) return false;
  const bool ok = db::Exec(pool, kSaveExtractionSql,
                           {T_task_id, r.T_Class_id, r.Class_name, r.Time_start, r.Time_end, r.Rows, r.T_uuid,
                            r.Time})
                      .has_value();
  if (!ok) logs::Println("Save_TaskExtraction: record of", T_task_id, "not written");
  return ok;
}

std::optional<ExtractionRecord> Read_TaskExtraction(db::Pool& pool, const std::string& T_task_id) {
  if (!ValidTaskId(T_task_id)) return std::nullopt;
  const auto found = db::ReadOne(pool, TaskExtractionTable(), db::Cond::Eq("T_task_id", T_task_id));
  if (found.status == db::Status::Error) logs::Println("Read_TaskExtraction: record of", T_task_id, "not read");
  if (!found.ok()) return std::nullopt;
  const TaskExtraction& e = found.value;
  return ExtractionRecord{e.T_Class_id, e.Class_name, e.Time_start, e.Time_end, e.Rows, e.T_uuid, e.Time};
}

bool Delete_TaskExtraction(db::Pool& pool, const std::string& T_task_id) {
  if (!ValidTaskId(T_task_id)) return false;
  return db::Exec(pool, "DELETE FROM `TaskExtraction` WHERE `t_task_id` = ?", {T_task_id}).has_value();
}

}  // namespace task

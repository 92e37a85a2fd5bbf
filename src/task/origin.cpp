/*
 * Keeps two side records of a task in MySQL: the origin entries of its data rows and the one
 * record of its last extraction. The origin calls build a TaskDataTable from the task id, return
 * its failure when the id is refused, and otherwise leave the statement to that table object. The
 * extraction calls test the id with ValidTaskId and run their own SQL, bound by position. Nothing
 * is cached between calls, so what a call sees depends on the connection or transaction it is
 * given.
 */
#include "task/origin.h"

#include <algorithm>

#include "db/mapper.h"
#include "db/mysql.h"
#include "db/table.h"
#include "logs/println.h"
#include "task/task_data_model.h"
#include "task/task_table.h"

namespace task {
namespace {

// The primary key allows one entry per task row, and since it leads with the task id, the entries
// of one task lie together. ascii_bin compares ids by exact case. IF NOT EXISTS leaves a table
// that is already there untouched, so a column changed here does not reach an existing database.
constexpr const char* kCreateTaskDataOriginSql =
    "CREATE TABLE IF NOT EXISTS `TaskDataOrigin` ("
    "`t_task_id` varchar(16) CHARACTER SET ascii COLLATE ascii_bin NOT NULL, "
    "`t_row` int NOT NULL, "
    "`t_origin` tinyint NOT NULL, "
    "PRIMARY KEY (`t_task_id`, `t_row`)) ENGINE=InnoDB";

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

// Built once, on first use, and shared from then on. kSaveExtractionSql spells the same columns by
// hand (T_Class_id is `t__class_id` there), so a field added or renamed here must be changed there
// too.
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
  // Reached only by a value outside the enum, such as a cast from an unknown code; it reads as the
  // default origin.
  return "extracted";
}

// Only TaskExtraction goes through the registry; TaskDataOrigin is created by the statement in
// Create_TaskDataOrigin.
void RegisterOriginTables(db::Registry& registry) { registry.Register(TaskExtractionTable().info()); }

util::Status Create_TaskDataOrigin(db::Pool& pool) {
  logs::EchoNow(std::string(kCreateTaskDataOriginSql) + "\n");
  if (!db::Exec(pool, kCreateTaskDataOriginSql, {})) return util::Fail(util::Failure::kRefused, "TaskDataOrigin not created");
  return util::Ok();
}


util::Result<OriginMap> Read_TaskData_Origins(db::Target target, const std::string& T_task_id) {
  const auto table = TaskDataTable::For(T_task_id);
  if (!table) return table.failed();
  return table->ReadOrigins(target);
}

// Takes no connection of its own, so the entries commit or roll back with the caller's transaction
// on conn.
util::Status Set_TaskData_Origin(db::Conn& conn, const std::string& T_task_id, const std::vector<int64_t>& ids,
                                 Origin o) {
  const auto table = TaskDataTable::For(T_task_id);
  if (!table) return table.failed();
  return table->SetOrigins(conn, ids, o);
}

util::Status Set_TaskData_Origin(db::Pool& pool, const std::string& T_task_id, const std::vector<int64_t>& ids,
                                 Origin o) {
  const auto table = TaskDataTable::For(T_task_id);
  if (!table) return table.failed();
  // Tested after the id, so a malformed id fails even with no rows to record, while an empty list
  // needs no connection.
  if (ids.empty()) return util::Ok();
  db::Lease lease = pool.Acquire();
  if (!lease) {
    logs::Println("Set_TaskData_Origin: no connection for", T_task_id);
    return util::Fail(util::Failure::kConnection, "no connection");
  }
  return table->SetOrigins(lease.conn(), ids, o);
}

util::Status Clear_TaskData_Origins(db::Target target, const std::string& T_task_id) {
  const auto table = TaskDataTable::For(T_task_id);
  if (!table) return table.failed();
  return table->ClearOrigins(target);
}

util::Status Drop_TaskData_Origin(db::Target target, const std::string& T_task_id, int64_t ID) {
  const auto table = TaskDataTable::For(T_task_id);
  if (!table) return table.failed();
  return table->DropOrigin(target, ID);
}

util::Status Prune_TaskData_Origins(db::Conn& conn, const std::string& T_task_id) {
  const auto table = TaskDataTable::For(T_task_id);
  if (!table) return table.failed();
  return table->PruneOrigins(conn);
}

// The id is checked in the overload called below, so with no connection available a malformed id
// is answered as a connection failure.
util::Status Prune_TaskData_Origins(db::Pool& pool, const std::string& T_task_id) {
  db::Lease lease = pool.Acquire();
  if (!lease) return util::Fail(util::Failure::kConnection, "no connection");
  return Prune_TaskData_Origins(lease.conn(), T_task_id);
}

util::Status Save_TaskExtraction(db::Pool& pool, const std::string& T_task_id, const ExtractionRecord& r) {
  if (!ValidTaskId(T_task_id)) return util::Fail(util::Failure::kBadInput, "task id not of the table form");
  // The values are bound in the column order of kSaveExtractionSql; several neighbours are
  // strings, so a swapped pair would still compile. Only the presence of a result is tested, not
  // its content.
  const bool ok = db::Exec(pool, kSaveExtractionSql,
                           {T_task_id, r.T_Class_id, r.Class_name, r.Time_start, r.Time_end, r.Rows, r.T_uuid,
                            r.Time})
                      .has_value();
  if (!ok) {
    logs::Println("Save_TaskExtraction: record of", T_task_id, "not written");
    return util::Fail(util::Failure::kRefused, "extraction record not written");
  }
  return util::Ok();
}

util::Result<ExtractionRecord> Read_TaskExtraction(db::Pool& pool, const std::string& T_task_id) {
  if (!ValidTaskId(T_task_id)) return util::Fail(util::Failure::kBadInput, "task id not of the table form");
  auto found = db::ReadOne(pool, TaskExtractionTable(), db::Cond::Eq("T_task_id", T_task_id));
  // Logged before the result is moved into AsResult, as found must not be read afterwards.
  if (found.status == db::Status::Error) logs::Println("Read_TaskExtraction: record of", T_task_id, "not read");
  auto read = db::AsResult(std::move(found), "extraction record not read");
  if (!read) return read.failed();
  const TaskExtraction& e = *read;
  // Filled by position, so the order must stay that of ExtractionRecord's members. The task id is
  // left out, as the caller already has it.
  return ExtractionRecord{e.T_Class_id, e.Class_name, e.Time_start, e.Time_end, e.Rows, e.T_uuid, e.Time};
}

util::Status Delete_TaskExtraction(db::Pool& pool, const std::string& T_task_id) {
  if (!ValidTaskId(T_task_id)) return util::Fail(util::Failure::kBadInput, "task id not of the table form");
  if (!db::Exec(pool, "DELETE FROM `TaskExtraction` WHERE `t_task_id` = ?", {T_task_id}))
    return util::Fail(util::Failure::kRefused, "extraction record not dropped");
  return util::Ok();
}

}  // namespace task

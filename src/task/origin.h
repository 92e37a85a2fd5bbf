#pragma once
// Where each reading of a task's data table came from. Extracted rows (copied from a logger's
// table) are the default and are not stored; every other row has one entry in the side table
// `TaskDataOrigin` (task id, row ID, origin code), so the task table itself keeps its fixed form
// and every list reply stays as it was.
//
//   filled   added by /TaskData/Fill
//   entered  added by /TaskData/Add or /TaskData/AddS
//   edited   changed by /TaskData/Up (whatever the row was before)
//
// A re-extraction, a recreated table and a deleted task drop every entry of the task; a deleted
// row drops its own. No entry may outlive its row: an extraction's new rows take IDs after the
// old ones and Prune_TaskData_Origins drops every entry without a row right after the swap, and
// an entry is only ever written for a row the table holds.
//
// Routes write an entry right after their row change, on the pool; when that write fails (logged)
// the row shows as extracted. /TaskData/Fill writes its entries inside its own transaction.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/mysql.h"
#include "db/schema.h"
#include "util/result.h"

namespace task {

enum class Origin : int8_t { kExtracted = 0, kFilled = 1, kEntered = 2, kEdited = 3 };

// "extracted", "filled", "entered", "edited".
const char* OriginName(Origin o);

// The non-extracted rows of a task, by row ID.
using OriginMap = std::unordered_map<int64_t, Origin>;

// Creates the side table when missing (start-up, after the schema sync). kRefused when the
// statement failed.
util::Status Create_TaskDataOrigin(db::Pool& pool);
inline constexpr const char* kTaskDataOriginTable = "TaskDataOrigin";

// Registers `TaskExtraction` for the schema sync (with the task register's tables).
void RegisterOriginTables(db::Registry& registry);

// Every entry of the task; kBadInput when the id is not of the table form, kConnection when the
// read failed (logged). On the pool or a given connection (a held lock's, whose reads see what the
// cluster committed). The statements are the task table's (task/task_table.h).
util::Result<OriginMap> Read_TaskData_Origins(db::Target target, const std::string& T_task_id);

// Records rows `ids` of the task as `o` (replacing an earlier entry). Only IDs the task's table
// holds get an entry (seen as the statement runs, on conn inside its transaction), so an update of
// a missing row or a row deleted meanwhile leaves none behind. Fails when a statement failed.
util::Status Set_TaskData_Origin(db::Pool& pool, const std::string& T_task_id, const std::vector<int64_t>& ids,
                                 Origin o);
util::Status Set_TaskData_Origin(db::Conn& conn, const std::string& T_task_id, const std::vector<int64_t>& ids,
                                 Origin o);

// Drops every entry of the task.
util::Status Clear_TaskData_Origins(db::Target target, const std::string& T_task_id);

// Drops the entry of row ID (a deleted row).
util::Status Drop_TaskData_Origin(db::Target target, const std::string& T_task_id, int64_t ID);
// Drops every entry whose row the task's table no longer holds (rows deleted by member number, a
// table emptied), keeping those of rows that exist.
util::Status Prune_TaskData_Origins(db::Pool& pool, const std::string& T_task_id);
util::Status Prune_TaskData_Origins(db::Conn& conn, const std::string& T_task_id);

// Lookup helper for the passes over a task's rows.
inline Origin OriginOf(const OriginMap& m, int64_t id) {
  const auto it = m.find(id);
  return it == m.end() ? Origin::kExtracted : it->second;
}

}  // namespace task

namespace task {

// What the last successful extraction into a task's table took: the class, its name then, the
// window as asked and the rows copied. One record per task in `TaskExtraction`, replaced by every
// extraction and gone with the task; the report's summary cites it.
struct ExtractionRecord {
  int64_t T_Class_id = 0;
  std::string Class_name;
  std::string Time_start, Time_end;  // as the request gave them
  int64_t Rows = 0;
  std::string T_uuid;                // the administrator who extracted
  std::string Time;                  // when, "2022-03-05 08:00:00" local
};

// Each answers kBadInput when the id is not of the table form. Save replaces the task's record;
// kRefused when the write failed (logged).
util::Status Save_TaskExtraction(db::Pool& pool, const std::string& T_task_id, const ExtractionRecord& r);
// kNotFound when the task was never extracted, kConnection when the read failed (logged).
util::Result<ExtractionRecord> Read_TaskExtraction(db::Pool& pool, const std::string& T_task_id);
// Drops the task's record (none stored is fine); kRefused when the statement failed.
util::Status Delete_TaskExtraction(db::Pool& pool, const std::string& T_task_id);

}  // namespace task

// Task data tables: one MySQL table per task, "Z_TaskData_" + T_task_id, holding the readings the
// task works on, each row labelled with the logger's serial number (t_sn) and its member number in
// the device class (t_id). A series is the set of rows of one (t_sn, t_id) pair. The statements
// live with the table's handle (task/task_table.h); these are the model's operations on it.
//
// Naming rule: every function takes the T_task_id of a stored task (task::Read_Task) and runs no
// statement unless it is exactly 12 ASCII letters and digits; an id of any other form fails with
// kBadInput. Every value is a bound parameter; only table names are spliced.
//
// Statements are echoed before they run: reads and Add_TaskData on the standard output, the
// imports and deletes through the program's logger.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/mysql.h"
#include "task/task_table.h"
#include "util/json_fwd.h"
#include "util/result.h"

namespace task {

// True for exactly 12 ASCII letters and digits (the form Add_Task draws).
bool ValidTaskId(const std::string& T_task_id);

// {ID, T_sn, T_id, T_t, T_rh, T_time}; floats as the shortest text of the 32-bit value.
util::Json ToJson(const TaskData_& r);
util::Json ToJson(const TaskDataClass_& r);
// Arrays, or null when empty (how replies show "no rows").
util::Json ListJson(const std::vector<TaskData_>& rows);
util::Json ListJson(const std::vector<TaskDataClass_>& rows);

// The create statement of a task's data table (absent for an id of the wrong form).
std::optional<std::string> TaskDataCreateSql(const std::string& T_task_id);

// Drops the table when it exists, then creates it empty (first row gets ID 5).
util::Status CREATE_TaskData(db::Pool& pool, const std::string& T_task_id);

// Copies the readings of logger Sn whose t_time lies in [Time_start, Time_end] (both inclusive,
// compared by the database) into the task table, labelled with Sn and member number T_id, in one
// INSERT ... SELECT inside the database; answers the rows copied. kBadInput (task table
// unchanged) when Sn does not name a reading table; a failure when the reading table is missing
// or the statement failed (logged). Two imports into one table may overlap safely; callers still
// serialise extractions (see the controller).
util::Result<int64_t> Import_TaskData(db::Pool& pool, const std::string& Sn, int64_t T_id,
                                      const std::string& T_task_id, const std::string& Time_start,
                                      const std::string& Time_end);
util::Result<int64_t> Import_TaskData(db::Conn& conn, const std::string& Sn, int64_t T_id,
                                      const std::string& T_task_id, const std::string& Time_start,
                                      const std::string& Time_end);

// Rows of series SN (t_sn equal to SN; "" matches only rows with an empty serial) and, unless
// T_id is kAnyId, of member number T_id, restricted by each time bound that is longer than one
// character, newest first, T_time as "2022-3-05 08:07:00" (month without zero). page_z ==
// kAllRows returns every such row; otherwise page_z rows from offset (page-1)*page_z (0 when
// page <= 1). An empty count gives an empty list and 0; a failed read fails (kConnection).
util::Result<TaskDataPage> Read_TaskData_ById_List(db::Pool& pool, const std::string& T_task_id,
                                                   const std::string& SN, int64_t T_id,
                                                   const std::string& Time_start_, const std::string& Time_end_,
                                                   int64_t page, int64_t page_z);

// Streaming form for the exports: for each serial number of T_sn_list in the order given (a
// repeated one is read again), every row of that series (any member number) within the bounds
// (each applied when longer than one character), newest first, times with seconds, handed to
// on_row one at a time; on_row returns false to stop. One statement per serial number, no count,
// nothing held in memory. Fails when the id is of the wrong form or a statement failed.
util::Status ForEach_TaskData(db::Pool& pool, const std::string& T_task_id, const std::vector<std::string>& T_sn_list,
                              const std::string& Time_start, const std::string& Time_end,
                              const std::function<bool(const TaskData_&)>& on_row);

// The rows of series (SN, T_id), matched exactly on both, oldest first (rows without a time come
// first), T_time as "2022-3-05 08:07" (no seconds). No paging.
util::Result<std::vector<TaskData_>> Read_TaskData_ById_List_(db::Pool& pool, const std::string& T_task_id,
                                                              const std::string& SN, int64_t T_id);
// Streaming form of the same statement.
util::Status ForEach_TaskData_Series(db::Pool& pool, const std::string& T_task_id, const std::string& SN,
                                     int64_t T_id, const std::function<bool(const TaskData_&)>& on_row);

// Every row of the task's table in one statement, ordered by member number, then serial number
// (in the column's collation, so serials it calls equal arrive together), then time (rows without
// a time first), then ID: each series' rows arrive together, oldest first, series by member
// number. NULL member numbers, then NULL serials, come first within their level. on_row returns
// false to stop. Fails when the id is of the wrong form or the statement failed.
util::Status ForEach_TaskData_Ordered(db::Pool& pool, const std::string& T_task_id,
                                      const std::function<bool(const TaskDataSeriesRow&)>& on_row);

// The distinct (t_sn, t_id) pairs, by member number ascending.
util::Result<std::vector<TaskDataClass_>> Read_TaskData_ById_ClassList(db::Pool& pool, const std::string& T_task_id);

// Inserts one row from texts the database converts to the column types (an empty T_time stores
// NULL: a row without a time). Fails (kRefused) when the database refuses a value or the insert
// fails.
util::Status Add_TaskData(db::Pool& pool, const std::string& T_task_id, const std::string& T_sn,
                          const std::string& T_id, const std::string& T_t, const std::string& T_rh,
                          const std::string& T_time);
// The same, answering the new row's ID.
util::Result<int64_t> Insert_TaskData(db::Target target, const std::string& T_task_id, const std::string& T_sn,
                                      const std::string& T_id, const std::string& T_t, const std::string& T_rh,
                                      const std::string& T_time);

// Sets t_t, t_rh and t_time of row Id, each only when its text is not empty. kBadInput when
// there is nothing to set; an Id without a row succeeds.
util::Status Up_TaskData(db::Target target, const std::string& T_task_id, const std::string& Id,
                         const std::string& T_t, const std::string& T_rh, const std::string& T_time);

// Deletes row Id / every row of member number Id, and the origins of the deleted rows
// (task/origin.h). Done also when nothing matched.
util::Status Del_TaskData(db::Pool& pool, const std::string& T_task_id, const std::string& Id);
util::Status Del_TaskData_t_id(db::Pool& pool, const std::string& T_task_id, const std::string& Id);
// The same on a held connection (a task lock's, inside its transaction).
util::Status Del_TaskData(db::Conn& conn, const std::string& T_task_id, const std::string& Id);
util::Status Del_TaskData_t_id(db::Conn& conn, const std::string& T_task_id, const std::string& Id);

}  // namespace task

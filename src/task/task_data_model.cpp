/*
 * Carries out operations on a task's data table, given the task's id. Apart from the JSON
 * conversions, the functions turn the id into a TaskDataTable handle, directly or through one
 * another, pass on the handle's failure if the id is refused, and otherwise leave the statement to
 * the handle. Overloads taking a pool either hand it on or lease a connection and call the
 * overload that takes one. No state is kept here between calls, so ordering and locking are up to
 * the callers.
 */
#include "task/task_data_model.h"

#include "logs/println.h"
#include "task/task_table.h"
#include "util/json.h"

namespace task {
namespace {

// The task's table, or the failure that it has none (logged under `who` when given).
util::Result<TaskDataTable> TableOf(const std::string& T_task_id, const char* who = nullptr) {
  // The failure is returned whether or not it was logged, so callers must test the result before
  // using -> on it. An 11-character id, for example, ends here and reaches no statement.
  auto table = TaskDataTable::For(T_task_id);
  if (!table && who) logs::Println(who, T_task_id);
  return table;
}

}  // namespace

bool ValidTaskId(const std::string& T_task_id) { return TaskDataTable::ValidId(T_task_id); }

util::Json ToJson(const TaskData_& r) {
  util::Json j = util::Json::object();
  j["ID"] = r.ID;
  j["T_sn"] = r.T_sn;
  j["T_id"] = r.T_id;
  // Written as a plain double, a 32-bit 21.3 would show up as 21.299999237060547 in the reply.
  j["T_t"] = util::Float32(r.T_t);
  j["T_rh"] = util::Float32(r.T_rh);
  j["T_time"] = r.T_time;
  return j;
}

util::Json ToJson(const TaskDataClass_& r) {
  util::Json j = util::Json::object();
  j["T_sn"] = r.T_sn;
  j["T_id"] = r.T_id;
  return j;
}

util::Json ListJson(const std::vector<TaskData_>& rows) {
  // Without this test an empty list would go out as [] instead of null, which clients can tell
  // apart.
  if (rows.empty()) return nullptr;
  util::Json arr = util::Json::array();
  for (const auto& r : rows) arr.push_back(ToJson(r));
  return arr;
}

util::Json ListJson(const std::vector<TaskDataClass_>& rows) {
  if (rows.empty()) return nullptr;
  util::Json arr = util::Json::array();
  for (const auto& r : rows) arr.push_back(ToJson(r));
  return arr;
}

std::optional<std::string> TaskDataCreateSql(const std::string& T_task_id) {
  const auto table = TaskDataTable::For(T_task_id);
  // The reason for the refusal is dropped here; the caller learns only that there is no statement.
  if (!table) return std::nullopt;
  return table->CreateSql();
}

util::Status CREATE_TaskData(db::Pool& pool, const std::string& T_task_id) {
  const auto table = TableOf(T_task_id, "CREATE_TaskData: refused task id");
  // Must come before Recreate, which drops the existing table and its rows.
  if (!table) return table.failed();
  return table->Recreate(pool);
}

util::Result<int64_t> Import_TaskData(db::Conn& conn, const std::string& Sn, int64_t T_id,
                                      const std::string& T_task_id, const std::string& Time_start,
                                      const std::string& Time_end) {
  // Calls For directly instead of TableOf so that the log line can name the logger as well as the
  // task.
  const auto table = TaskDataTable::For(T_task_id);
  if (!table) {
    logs::Println("Import_TaskData: refused table name for", T_task_id, Sn);
    return table.failed();
  }
  return table->CopyReadings(conn, false, Sn, T_id, Time_start, Time_end);
}

util::Result<int64_t> Import_TaskData(db::Pool& pool, const std::string& Sn, int64_t T_id,
                                      const std::string& T_task_id, const std::string& Time_start,
                                      const std::string& Time_end) {
  db::Lease lease = pool.Acquire();
  // The connection is taken before the id is checked, so with none available even a malformed id
  // is reported as kConnection, not kBadInput. The lease lasts until the copy has returned.
  if (!lease) return util::Fail(util::Failure::kConnection, "no connection");
  return Import_TaskData(lease.conn(), Sn, T_id, T_task_id, Time_start, Time_end);
}

util::Result<TaskDataPage> Read_TaskData_ById_List(db::Pool& pool, const std::string& T_task_id,
                                                   const std::string& SN, int64_t T_id,
                                                   const std::string& Time_start_, const std::string& Time_end_,
                                                   int64_t page, int64_t page_z) {
  const auto table = TableOf(T_task_id);
  if (!table) return table.failed();
  // Paging values go through unchanged: page 3 with page_z 20 starts at offset 40.
  return table->ReadPage(pool, SN, T_id, Time_start_, Time_end_, page, page_z);
}

util::Status ForEach_TaskData(db::Pool& pool, const std::string& T_task_id, const std::vector<std::string>& T_sn_list,
                              const std::string& Time_start, const std::string& Time_end,
                              const std::function<bool(const TaskData_&)>& on_row) {
  const auto table = TableOf(T_task_id);
  // A malformed id fails even when T_sn_list is empty, and on_row is then never called.
  if (!table) return table.failed();
  return table->ForEachOfSerials(pool, T_sn_list, Time_start, Time_end, on_row);
}

util::Status ForEach_TaskData_Series(db::Pool& pool, const std::string& T_task_id, const std::string& SN,
                                     int64_t T_id, const std::function<bool(const TaskData_&)>& on_row) {
  const auto table = TableOf(T_task_id);
  if (!table) return table.failed();
  return table->ForEachOfSeries(pool, SN, T_id, on_row);
}

util::Result<std::vector<TaskData_>> Read_TaskData_ById_List_(db::Pool& pool, const std::string& T_task_id,
                                                              const std::string& SN, int64_t T_id) {
  std::vector<TaskData_> out;
  // Each row is copied because the reference is only handed over for the call; returning true
  // keeps the read going to the last row.
  const auto read = ForEach_TaskData_Series(pool, T_task_id, SN, T_id, [&](const TaskData_& r) {
    out.push_back(r);
    return true;
  });
  // Rows gathered before a failure are discarded, so a partial series is never returned as a
  // complete one.
  if (!read) return read.failed();
  return out;
}

util::Status ForEach_TaskData_Ordered(db::Pool& pool, const std::string& T_task_id,
                                      const std::function<bool(const TaskDataSeriesRow&)>& on_row) {
  const auto table = TableOf(T_task_id);
  if (!table) return table.failed();
  return table->ForEachOrdered(pool, on_row);
}

util::Result<std::vector<TaskDataClass_>> Read_TaskData_ById_ClassList(db::Pool& pool, const std::string& T_task_id) {
  const auto table = TableOf(T_task_id);
  if (!table) return table.failed();
  // A pair exists only through its rows, so deleting a series' last row also removes it from this
  // list.
  return table->ReadSeriesList(pool);
}

util::Result<int64_t> Insert_TaskData(db::Target target, const std::string& T_task_id, const std::string& T_sn,
                                      const std::string& T_id, const std::string& T_t, const std::string& T_rh,
                                      const std::string& T_time) {
  const auto table = TableOf(T_task_id);
  if (!table) return table.failed();
  // The five texts are matched by position and share one type, so the compiler would not notice
  // two of them swapped.
  return table->Insert(target, TaskDataText{T_sn, T_id, T_t, T_rh, T_time});
}

util::Status Add_TaskData(db::Pool& pool, const std::string& T_task_id, const std::string& T_sn,
                          const std::string& T_id, const std::string& T_t, const std::string& T_rh,
                          const std::string& T_time) {
  const auto row = Insert_TaskData(pool, T_task_id, T_sn, T_id, T_t, T_rh, T_time);
  // Only success or failure is passed on; callers that need the new row's ID use Insert_TaskData.
  if (!row) return row.failed();
  return util::Ok();
}

util::Status Up_TaskData(db::Target target, const std::string& T_task_id, const std::string& Id,
                         const std::string& T_t, const std::string& T_rh, const std::string& T_time) {
  const auto table = TableOf(T_task_id);
  if (!table) return table.failed();
  // An empty T_time leaves the stored time as it is, whereas on insert it stores NULL.
  return table->Update(target, Id, T_t, T_rh, T_time);
}

util::Status Del_TaskData(db::Pool& pool, const std::string& T_task_id, const std::string& Id) {
  db::Lease lease = pool.Acquire();
  if (!lease) return util::Fail(util::Failure::kConnection, "no connection");
  // Row and origins are deleted over this one leased connection, which is held until the call
  // returns.
  return Del_TaskData(lease.conn(), T_task_id, Id);
}

util::Status Del_TaskData(db::Conn& conn, const std::string& T_task_id, const std::string& Id) {
  const auto table = TableOf(T_task_id);
  if (!table) return table.failed();
  // No transaction is begun or committed in this function; that is left to whoever holds the
  // connection.
  return table->DeleteRow(conn, Id);
}

// Id is a member number here, not a row ID, though the signature matches Del_TaskData: "7" removes
// every row whose t_id is 7, while Del_TaskData removes the single row with ID 7.
util::Status Del_TaskData_t_id(db::Pool& pool, const std::string& T_task_id, const std::string& Id) {
  db::Lease lease = pool.Acquire();
  if (!lease) return util::Fail(util::Failure::kConnection, "no connection");
  return Del_TaskData_t_id(lease.conn(), T_task_id, Id);
}

util::Status Del_TaskData_t_id(db::Conn& conn, const std::string& T_task_id, const std::string& Id) {
  const auto table = TableOf(T_task_id);
  if (!table) return table.failed();
  return table->DeleteMember(conn, Id);
}

}  // namespace task

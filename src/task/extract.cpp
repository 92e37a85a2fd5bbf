#include "task/extract.h"

#include <set>

#include "db/named_lock.h"
#include "logs/println.h"
#include "task/origin.h"
#include "task/task_data_model.h"

namespace task {
namespace {

// Both bounds as the imports read them: compared with a DATETIME in an INSERT ... SELECT under
// strict mode, as each import compares them with the reading times. A bound the server cannot
// read ("", "abc", "2022-03-05 25:00:00") or reads only in part ("2022-03-05 08:00:00xyz",
// truncated) fails that statement, and would fail every import after the staging table was made; every
// form the server reads passes ("2022-03-05", "2022-3-5 8:0", "20220305080000", "2022/03/05 08:00",
// "2022-03-05T08:00:00"). The statement's condition is never true, so it inserts nothing.
bool ReadableBounds(db::Conn& conn, const std::string& table, const std::string& Time_start,
                    const std::string& Time_end) {
  const std::string sql = "SET STATEMENT sql_mode = 'STRICT_ALL_TABLES' FOR INSERT INTO `" + table +
                          "` (`t_time`) SELECT NULL FROM DUAL WHERE (TIMESTAMP'2000-01-01 00:00:00' >= ?) + "
                          "(TIMESTAMP'2000-01-01 00:00:00' <= ?) < 0";
  return db::Exec(conn, sql, {Time_start, Time_end}).has_value();
}

}  // namespace

std::string ExtractLockName(const std::string& database, const std::string& T_task_id) {
  return db::LockName(database, "Z_TaskData", T_task_id);
}

std::string ChangeLockName(const std::string& database, const std::string& T_task_id) {
  return db::LockName(database, "TaskChange", T_task_id);
}

bool TaskLockTaken(const TaskLocks& locks, const std::string& T_task_id) {
  return locks.locks.Taken(ExtractLockName(locks.database, T_task_id)).value_or(false);
}

std::vector<TaskDataClass_> CurrentMembers(const std::vector<device::DeviceClassList>& rows) {
  std::vector<TaskDataClass_> out;
  std::set<std::string> seen;
  for (const auto& r : rows) {
    if (r.T_State != 1 || !seen.insert(r.T_sn).second) continue;
    out.push_back(TaskDataClass_{r.T_sn, r.T_id});
  }
  return out;
}

ExtractOutcome Extract_TaskData(db::Pool& pool, const TaskLocks& locks, const std::string& T_task_id,
                                const std::vector<TaskDataClass_>& members, const std::string& Time_start,
                                const std::string& Time_end, int lock_wait_seconds, int64_t* copied) {
  if (copied) *copied = 0;
  if (!TaskDataTableName(T_task_id)) return ExtractOutcome::Failed;
  db::NamedLock lock(locks.locks, pool.Acquire(), ExtractLockName(locks.database, T_task_id),
                     std::chrono::seconds(lock_wait_seconds));
  if (!lock.held()) {
    if (lock.state() == db::NamedLock::State::Busy)
      logs::Println("Extract_TaskData: another extraction holds task", T_task_id);
    return lock.state() == db::NamedLock::State::Busy ? ExtractOutcome::Busy : ExtractOutcome::Failed;
  }
  // Then the change lock, which single changes hold for a moment; the work runs on its connection.
  // Both are released when they go out of scope (on another connection when theirs broke).
  db::NamedLock change(locks.locks, pool.Acquire(), ChangeLockName(locks.database, T_task_id),
                       std::chrono::seconds(kChangeLockWaitSeconds));
  if (!change.held())
    return change.state() == db::NamedLock::State::Busy ? ExtractOutcome::Busy : ExtractOutcome::Failed;
  return Extract_TaskData(change, T_task_id, members, Time_start, Time_end, copied);
}

ExtractOutcome Extract_TaskData(db::NamedLock& lock, const std::string& T_task_id,
                                const std::vector<TaskDataClass_>& members, const std::string& Time_start,
                                const std::string& Time_end, int64_t* copied, int64_t* replaced) {
  if (copied) *copied = 0;
  if (replaced) *replaced = 0;
  const auto table = TaskDataTableName(T_task_id);
  if (!table || !lock.held()) return ExtractOutcome::Failed;
  db::Conn& conn = lock.conn();
  if (!ReadableBounds(conn, *table, Time_start, Time_end)) {
    if (conn.broken()) return ExtractOutcome::Failed;
    logs::Println("Extract_TaskData: time window not readable as date-times for task", T_task_id, Time_start,
                  Time_end);
    return ExtractOutcome::BadWindow;
  }
  if (replaced) *replaced = db::QueryInt(conn, "SELECT COUNT(*) FROM `" + *table + "`", {}).value_or(0);

  // The readings are copied into a staging table of the same form, which then takes the task
  // table's place in one RENAME: the task table holds either its old readings or all the new ones,
  // never a part, whenever the work stops. The new rows' IDs continue after any the old table
  // gave, so no origin entry of an old row can attach to a new row; those entries are dropped
  // after the swap (and by any later prune, should that step be lost).
  const std::string staging = *table + "_x", old = *table + "_o";
  auto fail = [&](const char* what) {
    logs::Println("Extract_TaskData:", what, "for task", T_task_id);
    if (!conn.broken()) db::Exec(conn, "DROP TABLE IF EXISTS `" + staging + "`", {});
    return ExtractOutcome::Failed;
  };
  if (!db::Exec(conn, "DROP TABLE IF EXISTS `" + staging + "`, `" + old + "`", {})) return fail("leftovers not dropped");
  // The next ID the task table would give (its counter, which deleted rows above the largest ID
  // left in place too, or past that largest ID): the staging table starts there.
  const auto next_id = db::QueryInt(conn,
                                    "SELECT GREATEST(COALESCE((SELECT MAX(`ID`) FROM `" + *table + "`), 0) + 1, "
                                    "COALESCE((SELECT `AUTO_INCREMENT` FROM information_schema.TABLES WHERE "
                                    "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?), 1))",
                                    {*table});
  if (!next_id) return fail("next row id not read");
  if (!db::Exec(conn, "CREATE TABLE `" + staging + "` LIKE `" + *table + "`", {})) return fail("staging table not made");
  if (*next_id > 1 &&
      !db::Exec(conn, "ALTER TABLE `" + staging + "` AUTO_INCREMENT = " + std::to_string(*next_id), {}))
    return fail("staging ids not set");
  for (const auto& m : members) {
    if (conn.broken()) break;
    logs::Println("---- :", m.T_sn, T_task_id, Time_start, Time_end);
    int64_t n = 0;
    Import_TaskData_Into(conn, staging, m.T_sn, m.T_id, Time_start, Time_end, &n);
    if (copied) *copied += n;
  }
  // A connection lost half-way leaves the staging table partly filled: the task table is untouched.
  if (conn.broken()) {
    if (copied) *copied = 0;
    return fail("connection lost while copying");
  }
  if (!db::Exec(conn, "RENAME TABLE `" + *table + "` TO `" + old + "`, `" + staging + "` TO `" + *table + "`", {})) {
    if (copied) *copied = 0;
    return fail("staging table not swapped in");
  }
  db::Exec(conn, "DROP TABLE IF EXISTS `" + old + "`", {});
  if (!Prune_TaskData_Origins(conn, T_task_id)) logs::Println("Extract_TaskData: origins of", T_task_id, "not cleared");
  return ExtractOutcome::Done;
}

}  // namespace task

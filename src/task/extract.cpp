#include "task/extract.h"

#include <set>

#include "db/named_lock.h"
#include "logs/println.h"
#include "task/origin.h"
#include "task/task_data_model.h"
#include "task/task_table.h"

namespace task {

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
  if (!TaskDataTable::ValidId(T_task_id)) return ExtractOutcome::Failed;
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
  const auto table = TaskDataTable::For(T_task_id);
  if (!table || !lock.held()) return ExtractOutcome::Failed;
  db::Conn& conn = lock.conn();
  // Both bounds as the copies read them. A bound the server cannot read ("", "abc",
  // "2022-03-05 25:00:00") or reads only in part ("2022-03-05 08:00:00xyz", truncated) would fail
  // every copy after the staging table was made; every form the server reads passes
  // ("2022-03-05", "2022-3-5 8:0", "20220305080000", "2022/03/05 08:00", "2022-03-05T08:00:00").
  if (!table->CheckBounds(conn, Time_start, Time_end)) {
    if (conn.broken()) return ExtractOutcome::Failed;
    logs::Println("Extract_TaskData: time window not readable as date-times for task", T_task_id, Time_start,
                  Time_end);
    return ExtractOutcome::BadWindow;
  }
  if (replaced) *replaced = table->CountRows(conn).value_or(0);

  // The readings are copied into a staging table of the same form, which then takes the task
  // table's place in one RENAME: the task table holds either its old readings or all the new ones,
  // never a part, whenever the work stops. The new rows' IDs continue after any the old table
  // gave, so no origin entry of an old row can attach to a new row; those entries are dropped
  // after the swap (and by any later prune, should that step be lost).
  auto fail = [&](const util::Status& step) {
    logs::Println("Extract_TaskData:", step.cause(), "for task", T_task_id);
    if (!conn.broken()) table->DropStaging(conn);
    return ExtractOutcome::Failed;
  };
  if (const auto made = table->MakeStaging(conn); !made) return fail(made);
  for (const auto& m : members) {
    if (conn.broken()) break;
    logs::Println("---- :", m.T_sn, T_task_id, Time_start, Time_end);
    const auto n = table->CopyReadings(conn, true, m.T_sn, m.T_id, Time_start, Time_end);
    if (copied && n) *copied += *n;
  }
  // A connection lost half-way leaves the staging table partly filled: the task table is untouched.
  if (conn.broken()) {
    if (copied) *copied = 0;
    return fail(util::Fail(util::Failure::kConnection, "connection lost while copying"));
  }
  if (const auto swapped = table->SwapInStaging(conn); !swapped) {
    if (copied) *copied = 0;
    return fail(swapped);
  }
  if (!table->PruneOrigins(conn)) logs::Println("Extract_TaskData: origins of", T_task_id, "not cleared");
  return ExtractOutcome::Done;
}

}  // namespace task

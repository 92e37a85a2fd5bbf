#include "task/extract.h"

#include <set>

#include "db/named_lock.h"
#include "logs/println.h"

namespace task {
namespace {

// Both bounds as the database reads them: CAST(? AS DATETIME) must give a value without a warning.
// That is the reading the imports' comparisons make; a bound it rejects ("", "abc", "2022-02-30")
// or only half reads ("2022-03-05 08:00:00xyz", truncated with a warning) fails every import under
// strict mode, so it must be refused before the table is emptied. Every form the server reads
// cleanly passes ("2022-03-05", "2022-3-5 8:0", "20220305080000", "2022/03/05 08:00", "2022-03-05T08:00:00").
bool ReadableBounds(MYSQL* conn, const std::string& Time_start, const std::string& Time_end, bool* broken) {
  bool both = false;
  const bool ok = db::Query(
      conn, "SELECT CAST(? AS DATETIME) IS NOT NULL AND CAST(? AS DATETIME) IS NOT NULL", {Time_start, Time_end},
      [&](const db::Row& row) {
        both = !row.values.empty() && row.values[0] && *row.values[0] == "1";
        return true;
      },
      broken);
  return ok && both && mysql_warning_count(conn) == 0;
}

}  // namespace

std::string ExtractLockName(const app::Context& ctx, const std::string& T_task_id) {
  return db::LockName(ctx.config.MysqlServer_Database, "Z_TaskData", T_task_id);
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

ExtractOutcome Extract_TaskData(app::Context& ctx, const std::string& T_task_id,
                                const std::vector<TaskDataClass_>& members, const std::string& Time_start,
                                const std::string& Time_end, int lock_wait_seconds) {
  if (!TaskDataTableName(T_task_id)) return ExtractOutcome::Failed;
  db::NamedLock lock(ctx.db().Acquire(), ExtractLockName(ctx, T_task_id), lock_wait_seconds);
  if (!lock.held()) {
    if (lock.state() == db::NamedLock::State::Busy)
      logs::Println("Extract_TaskData: another extraction holds task", T_task_id);
    return lock.state() == db::NamedLock::State::Busy ? ExtractOutcome::Busy : ExtractOutcome::Failed;
  }
  // The lock is released when lock goes out of scope (a broken connection drops it on the
  // server's side when it closes).
  bool& broken = *lock.broken();
  if (!ReadableBounds(lock.conn(), Time_start, Time_end, &broken)) {
    if (broken) return ExtractOutcome::Failed;
    logs::Println("Extract_TaskData: time window not readable as date-times for task", T_task_id, Time_start,
                  Time_end);
    return ExtractOutcome::BadWindow;
  }
  Truncate_TaskData(lock.conn(), T_task_id, &broken);
  for (const auto& m : members) {
    if (broken) break;
    logs::Println("---- :", m.T_sn, T_task_id, Time_start, Time_end);
    Import_TaskData(lock.conn(), m.T_sn, m.T_id, T_task_id, Time_start, Time_end, &broken);
  }
  // A connection lost half-way leaves the table partly filled: not a success.
  return broken ? ExtractOutcome::Failed : ExtractOutcome::Done;
}

}  // namespace task

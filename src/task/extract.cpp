#include "task/extract.h"

#include <set>

#include "db/mysql.h"
#include "logs/println.h"

namespace task {
namespace {

// Lock names are server-wide: the database name keeps two databases' tasks apart, and the whole
// name stays within 64 characters.
const std::string kLockName = "CONCAT(LEFT(IFNULL(DATABASE(), ''), 40), '.Z_TaskData_', ?)";

// 1 = taken, 0 = timed out, absent = error (no connection, statement failed, NULL answer).
std::optional<int64_t> GetLock(MYSQL* conn, const std::string& T_task_id, int wait_seconds, bool* broken) {
  std::optional<int64_t> got;
  const bool ok = db::Query(
      conn, "SELECT GET_LOCK(" + kLockName + ", ?)", {T_task_id, int64_t{wait_seconds}},
      [&](const db::Row& row) {
        if (!row.values.empty() && row.values[0]) got = db::ParseInt64(*row.values[0]);
        return false;
      },
      broken);
  if (!ok) return std::nullopt;
  return got;
}

void ReleaseLock(MYSQL* conn, const std::string& T_task_id) {
  db::Query(conn, "SELECT RELEASE_LOCK(" + kLockName + ")", {T_task_id}, [](const db::Row&) { return false; });
}

}  // namespace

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
  db::Lease lease = ctx.db().Acquire();
  if (!lease) return ExtractOutcome::Failed;

  bool broken = false;
  const auto got = GetLock(lease.get(), T_task_id, lock_wait_seconds, &broken);
  if (!got || *got != 1) {
    if (broken) lease.MarkBroken();
    if (got) logs::Println("Extract_TaskData: another extraction holds task", T_task_id);
    return got ? ExtractOutcome::Busy : ExtractOutcome::Failed;
  }

  // From here on the lock is ours: release it on every way out (a broken connection releases it
  // on the server's side when it closes).
  struct Release {
    db::Lease& lease;
    const std::string& id;
    bool& broken;
    ~Release() {
      if (!broken) ReleaseLock(lease.get(), id);
      else lease.MarkBroken();
    }
  } release{lease, T_task_id, broken};

  Truncate_TaskData(lease.get(), T_task_id, &broken);
  for (const auto& m : members) {
    if (broken) break;
    logs::Println("---- :", m.T_sn, T_task_id, Time_start, Time_end);
    Import_TaskData(lease.get(), m.T_sn, m.T_id, T_task_id, Time_start, Time_end, &broken);
  }
  // A connection lost half-way leaves the table partly filled: not a success.
  return broken ? ExtractOutcome::Failed : ExtractOutcome::Done;
}

}  // namespace task

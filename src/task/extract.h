#pragma once
// Extraction: replaces the content of a task's data table with the readings of a device class's
// loggers within a time window, set-based inside the database (no reading passes through the
// service): one INSERT ... SELECT per logger into a staging table, which then replaces the task
// table in one RENAME.
//
// One extraction per task at a time, across every server process sharing the database: the run
// holds the task table's named lock (db::NamedLock) for its whole check-copy-and-swap sequence,
// on the connection the lock leased.
#include <cstdint>
#include <string>
#include <vector>

#include "db/mysql.h"
#include "db/named_lock.h"
#include "device/device_class_model.h"
#include "task/task_data_model.h"

namespace task {

// How long an extraction waits for another extraction or a fill of the same task: not at all. A
// busy task is answered at once, and the caller tries again later, instead of a request holding a
// pooled connection and a worker while it waits.
inline constexpr int kExtractLockWaitSeconds = 0;

// The loggers an extraction imports: class-list rows in state 1, each serial number once (the
// first such row, in the order given), as (serial number, member number) pairs.
std::vector<TaskDataClass_> CurrentMembers(const std::vector<device::DeviceClassList>& rows);

enum class ExtractOutcome {
  Done,    // table emptied and every importable member imported (failed imports are logged only)
  Busy,    // another extraction or a fill of this task held the lock; nothing changed
  BadWindow,  // a bound the database does not read as a date-time; nothing changed
  Failed,  // no connection or the lock could not be asked for (nothing changed), or the
           // connection was lost during the run (the table may be partly filled)
};

// The task locks: the lease locks shared by every instance, and the database (the service's own)
// whose name qualifies their names.
struct TaskLocks {
  db::Locks& locks;
  std::string database;
};

// The name of the task's extraction lock (within 64 characters): held by an extraction or a fill
// for its whole run, and never waited for (a second one answers busy at once).
std::string ExtractLockName(const std::string& database, const std::string& T_task_id);
// The name of the task's change lock: held by every change of the task's record (extraction, fill,
// single changes of readings, protocol and task, signatures, reopening) for the moment it checks
// the sign-off state, changes and writes its audit entry (task/signoff.h). An extraction or a fill
// takes it after the extraction lock (always in this order) and holds both for its run; the other
// changes take only this one, waiting a few seconds for it.
std::string ChangeLockName(const std::string& database, const std::string& T_task_id);
// How long a change waits for the change lock.
inline constexpr int kChangeLockWaitSeconds = 10;

// Checks that both bounds read as date-times, then replaces the task's table with each member's readings of [Time_start, Time_end] in
// order. A member whose import fails (no reading table, serial number not of the table-name
// form) is logged and passed over.
// Whether an extraction or fill of the task holds its lock now (false when that cannot be told:
// the lock itself decides then).
bool TaskLockTaken(const TaskLocks& locks, const std::string& T_task_id);

// *copied (when given) gets the number of rows the imports added. The copy is made in a staging
// table that then takes the task table's place in one RENAME; the new rows' IDs follow the old
// ones, and the origins of the old rows are dropped after the swap: every imported row reads as
// extracted.
ExtractOutcome Extract_TaskData(db::Pool& pool, const TaskLocks& locks, const std::string& T_task_id,
                                const std::vector<TaskDataClass_>& members, const std::string& Time_start,
                                const std::string& Time_end, int lock_wait_seconds = kExtractLockWaitSeconds,
                                int64_t* copied = nullptr);
// The same under the task's locks already held by the caller: the extraction lock, and `lock`, the
// change lock (lock.held()), on whose connection it runs;
// *replaced (when given) gets the number of rows the table held before.
ExtractOutcome Extract_TaskData(db::NamedLock& lock, const std::string& T_task_id,
                                const std::vector<TaskDataClass_>& members, const std::string& Time_start,
                                const std::string& Time_end, int64_t* copied = nullptr, int64_t* replaced = nullptr);

}  // namespace task

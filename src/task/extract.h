#pragma once
// Extraction: replaces the content of a task's data table with the readings of a device class's
// loggers within a time window, set-based inside the database (no reading passes through the
// service): one truncate, then one INSERT ... SELECT per logger.
//
// One extraction per task at a time, across every server process sharing the database: the run
// holds the task table's named lock (db::NamedLock) for its whole check-truncate-and-import
// sequence, on the connection the lock leased.
#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"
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

// The name of the task's extraction lock (within 64 characters).
std::string ExtractLockName(const core::Context& ctx, const std::string& T_task_id);

// Checks that both bounds read as date-times, then truncates the task's table and imports each member's readings of [Time_start, Time_end] in
// order. A member whose import fails (no reading table, serial number not of the table-name
// form) is logged and passed over.
// Whether an extraction or fill of the task holds its lock now (false when that cannot be told:
// the lock itself decides then).
bool TaskLockTaken(core::Context& ctx, const std::string& T_task_id);

// *copied (when given) gets the number of rows the imports added. Emptying the table drops the
// origins of its rows (Truncate_TaskData): every imported row reads as extracted.
ExtractOutcome Extract_TaskData(core::Context& ctx, const std::string& T_task_id,
                                const std::vector<TaskDataClass_>& members, const std::string& Time_start,
                                const std::string& Time_end, int lock_wait_seconds = kExtractLockWaitSeconds,
                                int64_t* copied = nullptr);

}  // namespace task

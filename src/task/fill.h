#pragma once
// Gap filling of a task's series. The recording interval b of a series is taken as the
// continuity check takes it: the interval between its first two readings, on minute precision,
// valid from 60 s to 1800 s. Walking the series in time order, every later interval g with
// b < g <= 1800 s that is a whole multiple of b gets the missing readings at t+b, t+2b, ... (t the
// reading before the gap, to the second), temperature and humidity interpolated linearly between
// the two readings around the gap and rounded to 0.1 (halves away from zero), labelled with the
// series' t_sn and t_id. Gaps that are not whole multiples of b or longer than 1800 s, and every
// gap of a series whose first interval is out of range, are left alone and reported. Intervals
// shorter than b are not gaps and are neither filled nor reported; a series of fewer than 3
// readings has nothing to fill.
//
// A fill is idempotent: a filled gap becomes intervals of b, so a second run adds nothing.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/mysql.h"
#include "db/named_lock.h"
#include "task/extract.h"
#include "util/json_fwd.h"
#include "util/wall_time.h"

namespace task {

// Longest gap that is filled (s), and the range of a usable recording interval.
inline constexpr int64_t kFillMaxGap = 1800;
inline constexpr int64_t kFillMinInterval = 60;

// One reading of a series as the fill sees it.
struct FillPoint {
  std::optional<util::WallTime> secs;  // t_time; absent for a row without a time
  int64_t t10 = 0, h10 = 0;      // temperature and humidity in tenths
};

struct FillRow {
  util::WallTime secs;  // the new reading's time
  int64_t t10 = 0, h10 = 0;
};

struct FillGap {
  std::string Time_start;  // time text (the task data lists' form) of the reading before the gap
  int64_t Gap = 0;         // seconds, on minute precision as the check measures it
};

struct FillPlan {
  std::vector<FillRow> rows;
  std::vector<FillGap> left;
};

// The fill of one series given its readings in time order (pure).
FillPlan PlanFill(const std::vector<FillPoint>& points);

// (a·(n−k) + c·k) / n rounded half away from zero: the k-th of n steps from a to c, in tenths.
int64_t Interpolate(int64_t a, int64_t c, int64_t k, int64_t n);

struct SeriesFill {
  std::string T_sn;
  int32_t T_id = 0;
  int64_t Added = 0;
  std::vector<FillGap> Left;
};

enum class FillOutcome {
  Done,    // every planned row inserted (possibly none), committed
  Busy,    // an extraction or another fill of this task held the lock
  Failed,  // no connection, the lock could not be asked for, or a statement failed: nothing added
};

struct FillResult {
  FillOutcome outcome = FillOutcome::Failed;
  std::vector<SeriesFill> series;  // by member number, then serial number
  int64_t added = 0;
};

// How long a fill waits for an extraction or another fill of the same task: not at all, as an
// extraction (kExtractLockWaitSeconds).
inline constexpr int kFillLockWaitSeconds = 0;

// Fills every series of serial number T_sn (every series when T_sn is empty) of the task's table:
// all rows of the call in one transaction (all or nothing), under the task's extraction lock. The
// rows added are recorded as filled (task/origin.h) in that transaction.
FillResult Fill_TaskData(db::Pool& pool, const TaskLocks& locks, const std::string& T_task_id, const std::string& T_sn,
                         int lock_wait_seconds = kFillLockWaitSeconds);

// Runs inside the fill's transaction, after its rows and their origins were written and before the
// commit, with the IDs of the rows added; false rolls the fill back.
using FillCommitHook = std::function<bool(db::Conn& conn, const std::vector<int64_t>& added_ids)>;
// The same under the task's locks already held by the caller: the extraction lock, and `lock`, the
// change lock (lock.held()), on whose connection it runs.
FillResult Fill_TaskData(db::NamedLock& lock, const std::string& T_task_id, const std::string& T_sn,
                         const FillCommitHook& before_commit = nullptr);

// [{T_sn, T_id, Added, Left: [{Time_start, Gap}]}] ([] without series).
util::Json FillJson(const std::vector<SeriesFill>& series);

}  // namespace task

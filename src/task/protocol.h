#pragma once
// The protocol of a verification task: what the study is and the criteria it is judged against.
// One record per task in the table `TaskProtocol` (created by the schema sync), gone with its task.
// /TaskProtocol/Get and /TaskProtocol/Up (administrators), /UserTaskProtocol/Get (the owner).
//
// The statistics routes and the exports' summary start from the stored protocol; a parameter sent
// with the request overrides its field for that request only.
#include <cstdint>
#include <optional>
#include <string>

#include "db/mysql.h"
#include "db/table.h"
#include "http/params.h"
#include "util/json_fwd.h"
#include "util/result.h"
#include "util/time.h"

namespace task {

// Unit default of the uniformity's moment length (seconds).
inline constexpr int64_t kDefaultInterval = 60;

struct TaskProtocol {
  std::string Study_type;                             // free text, "" unset ("空载", "满载", ...)
  std::optional<double> T_set, RH_set;                // set points (°C, %)
  std::optional<double> T_min, T_max, RH_min, RH_max; // storage limits
  std::optional<int64_t> Interval;                    // 1..3600 s; unset = kDefaultInterval
  std::optional<double> T_uniformity_max;             // largest allowed mean uniformity (°C)
  std::optional<double> T_fluct_max;                  // largest allowed fluctuation (°C)
  std::optional<double> T_dev_max;                    // largest allowed |deviation| from T_set (°C)
  std::optional<int64_t> Probes_min;                  // fewest series
  std::optional<int64_t> Duration_min_s;              // shortest time every series must cover
  std::string Event_type;                             // "", "power", "door"
  std::string Event_start, Event_end;                 // "2022-03-05 08:00:00" (normalised), "" unset
  std::optional<int64_t> Hold_min_s;                  // power cut: shortest allowed hold time
  std::optional<int64_t> Recover_max_s;               // door: longest allowed recovery time
  // 1: the figures use the readings corrected by the loggers' calibration certificates
  // (device/calibration.h); 0 or unset: the raw readings.
  std::optional<int64_t> Corrected;

  int64_t IntervalOrDefault() const { return Interval.value_or(kDefaultInterval); }
  bool CorrectedOrDefault() const { return Corrected.value_or(0) == 1; }
};

// Every field in declaration order, null where unset; Interval shows kDefaultInterval and
// Corrected 0 when unset.
util::Json ProtocolJson(const TaskProtocol& p);

// Applies the protocol parameters present in the request to `into`, in declaration order.
// empty_clears: an empty value clears the field (/TaskProtocol/Up); otherwise an empty value is
// not sent (the statistics' overrides). Answers "" or "<name> 错误!" for the first malformed value
// (Study_type longer than 64 characters or not UTF-8; a decimal that does not parse or is not
// finite; a maximum below 0; Interval not an integer 1..3600; Probes_min not a whole number >= 1,
// a duration not one >= 0; Event_type not "", "power" or "door"; an unreadable time; Corrected
// not 0 or 1). Times are
// kept as "2022-03-05 08:00:00" whichever form came. On an error `into` stays as it was, unless
// skip_malformed: then a malformed value leaves its field as it was and the rest apply ("" back).
std::string ApplyProtocolParams(const http::Params& p, bool empty_clears, TaskProtocol& into,
                                bool skip_malformed = false);

// The rules across fields, for a whole protocol (/TaskProtocol/Up checks the merged result).
// Answers "" or the first fault: "T_max 错误!" (T_min above T_max), "RH_max 错误!" (RH_min above
// RH_max), "Event_start 错误!" (an event without its start), "Event_end 错误!" (a door opening
// without its end, or, whenever both times are set, an end before the start), then "T_min 错误!" / "T_max 错误!" for an event
// without that limit.
std::string CheckProtocol(const TaskProtocol& p);

// True when the request carries any protocol parameter (present, even empty).
bool HasProtocolParams(const http::Params& p);

// Found: `out` is the stored protocol. Absent: none stored, `out` is the default TaskProtocol.
// Failed: the read failed or the stored text is not a protocol (logged); `out` is left as it was.
enum class ProtocolRead { kFound, kAbsent, kFailed };
// On the pool or a given connection (a held task lock's).
ProtocolRead Read_TaskProtocol(db::Target target, const std::string& T_task_id, TaskProtocol& out);
// A stored protocol text (the column T_protocol) as a protocol; absent when it is not one.
std::optional<TaskProtocol> ParseStoredProtocol(const std::string& text);

// Stores the whole protocol of the task: inserts its row or rewrites the one it has (CreateTime
// kept). Two racing writes leave one row, holding one of the two. kRefused when the write failed
// (logged).
util::Status Up_TaskProtocol(db::Target target, const std::string& T_task_id, const TaskProtocol& p);

// Drops the task's protocol (nothing stored is fine). kRefused when the statement failed (logged).
util::Status Delete_TaskProtocol(db::Pool& pool, const std::string& T_task_id);

// The stored form: one row per task, keyed by the task id compared byte for byte (ids differing
// only in letter case are different tasks), the protocol as the JSON of ProtocolJson except that
// an unset Interval stays null.
struct TaskProtocolRecord {
  std::string T_task_id;
  std::string T_protocol;
  util::Time CreateTime, UpdateTime;
};
const db::Table<TaskProtocolRecord>& TaskProtocolTable();

}  // namespace task

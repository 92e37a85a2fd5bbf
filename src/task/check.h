#pragma once
// The continuity check of a task's series. The interval between a series' first two readings is
// its recording interval; the series is walked in time order until the first interval that
// differs from it, and classified:
//   200 continuous;
//   201 a longer gap of at most 30 minutes (could be filled automatically);
//   202 abnormal: too few rows, a first interval outside [60 s, 1800 s], a shorter interval, or a
//       gap over 30 minutes.
// Only the first irregularity counts. Times are the minute texts of the series read
// ("2022-3-05 08:10"); all arithmetic is on whole seconds. The check changes no data.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/mysql.h"
#include "util/json_fwd.h"

namespace task {

// Outcome for one series; JSON keys are the field names, in this order.
struct SeriesCheck {
  std::string T_sn;
  int32_t T_id = 0;
  int64_t T_unm = 0;            // rows read
  int64_t T_time_interval = 0;  // recording interval (s); 0 with fewer than 3 rows
  std::string Time_start;       // first row's time text; "" with fewer than 3 rows
  std::string Time_end;         // last row's time text; "" with fewer than 3 rows
  int32_t Result = 200;
  std::string Result_str;          // "" for 200
  std::string Result_Time_start;   // 201 only: time text of the row after which the gap begins
  int64_t Result_Time_defect = 0;  // 201 only: length of the gap (s)
};

util::Json ToJson(const SeriesCheck& r);
// Array, or null when there are no series.
util::Json ListJson(const std::vector<SeriesCheck>& list);

// "2022-3-05 08:10": four-digit year, month, day and hour of one or two digits, two-digit minutes,
// checked against the calendar. Seconds on a zone-free time line; absent when unreadable.
std::optional<int64_t> ParseMinuteTime(std::string_view text);
// As ParseMinuteTime, with an unreadable text counting as 0001-01-01 00:00.
int64_t MinuteTimeSeconds(std::string_view text);

// Walks one series row by row, in time order, without keeping the rows.
class SeriesWalker {
 public:
  // trace false keeps no trace lines (a walk for the statistics, which prints none).
  SeriesWalker(std::string T_sn, int32_t T_id, bool trace = true);
  // The next row by its time text (read with MinuteTimeSeconds).
  void Add(const std::string& time_text);
  // The next row with its instant given in seconds (time_text is only quoted in the findings).
  void AddAt(const std::string& time_text, int64_t seconds);
  SeriesCheck Finish();
  // Trace lines of the walk ("formatTime_x: id sn b", "formatTime_x-: g", the 201 finding), for
  // the standard error stream. Complete after Finish().
  const std::string& trace() const { return trace_; }
  // The outcome and trace lines of the rows walked so far, under another serial and member number
  // (a series listed under one name whose rows are those of another). Leaves the walker as it is.
  SeriesCheck FinishAs(const std::string& T_sn, int32_t T_id, std::string& trace) const;

 private:
  SeriesCheck r_;
  std::string first_text_, prev_text_, last_text_;
  int64_t first_ = 0, prev_ = 0;
  int64_t b_ = 0;
  bool stopped_ = false;  // the walk met its irregularity (or the first interval is out of range)
  bool trace_on_ = true;
  std::string walk_trace_;
  std::string trace_;
};

// The check of one series given its time texts in order (pure).
SeriesCheck CheckSeries(const std::string& T_sn, int32_t T_id, const std::vector<std::string>& times);

// Every series of the task's table, by member number (serial numbers in the column's collation
// order within one member number). The table is read once, ordered so that each series' rows
// arrive together in time order, and each series is walked as its rows stream by. A series is a
// (serial, member number) pair as the database tells them apart: serials it calls equal ("A1",
// "a1", "A1 ") are one series, listed under the serial of its earliest row (lowest ID). A NULL
// serial is listed as "" and a NULL member number as 0, with the rows of the series of that name
// and number. Trace lines go to the standard error stream, series by series. Empty when the table
// has no rows.
std::vector<SeriesCheck> Check_TaskData(db::Pool& pool, const std::string& T_task_id);

}  // namespace task

#pragma once
// Compact series of a task's data table for charts: per series (t_sn, t_id) the reading times as
// Unix seconds and the temperatures and humidities as plain arrays, in time order, optionally
// thinned to a chart's width. Thinning splits the common time span of the selected series into
// `width` equal columns and keeps, per series and column, only the readings that hold the lowest
// and highest temperature and humidity of the column, so a line drawn through them covers the
// same pixels as one drawn through every reading.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/context.h"
#include "util/json.h"

namespace task {

// Largest accepted chart width (pixel columns).
inline constexpr int kMaxSeriesWidth = 20000;

struct SeriesPoints {
  std::string T_sn;
  int32_t T_id = 0;
  int64_t N = 0;                        // readings with a time in the window, before thinning
  std::vector<int64_t> Time;            // Unix seconds, ascending
  std::vector<std::optional<int32_t>> T10, RH10;  // values in tenths; absent for NULL
};

// The series of serial numbers `sns` (each exactly as stored, in the order given, each by member
// number), or of every series by member number then serial number when `sns` is empty; each time
// bound applies when longer than one character; readings without a time are left out. width 0
// keeps every reading. Absent when the id is not of the table form or the statement failed (logged).
std::optional<std::vector<SeriesPoints>> Read_TaskData_Series(app::Context& ctx, const std::string& T_task_id,
                                                              const std::vector<std::string>& sns,
                                                              const std::string& Time_start,
                                                              const std::string& Time_end, int width);

// Keeps, per column of [t0, t1] split into width columns, the readings holding a column's extremes.
void ThinSeries(SeriesPoints& s, int64_t t0, int64_t t1, int width);

// {"Series": [{"T_sn", "T_id", "N", "Time": [...], "T_t": [...], "T_rh": [...]}, ...]}
util::Json SeriesJson(const std::vector<SeriesPoints>& series);

}  // namespace task

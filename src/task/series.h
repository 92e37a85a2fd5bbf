#pragma once
// Compact series of a task's data table for charts: per series (t_sn, t_id) the reading times as
// Unix seconds and the temperatures and humidities as plain arrays, in time order, optionally
// thinned to a chart's width. Thinning splits the common time span of the selected series into
// `width` equal columns; a series with more than 2 x width readings then has, per column with
// readings, each measure's lowest and highest value (the earlier of the two first) at the
// column's start and middle second. A line through them covers the same pixels as one through
// every reading, and all series share the same times, so a chart lines them up without merging.
//
// Each point also tells where its reading came from (task/origin.h) when that was not an
// extraction. A thinned point stands for the readings of its column that belong to it: with two
// points in a column, those before the column's middle second belong to the first, the others to
// the second; with one point, all of them. It carries the origin of the earliest non-extracted
// reading it stands for (whatever measure's extreme it shows), so a filled or edited stretch
// stays visible on the chart at any width.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/mysql.h"
#include "task/origin.h"
#include "util/json_fwd.h"

namespace task {

// Largest accepted chart width (pixel columns).
inline constexpr int kMaxSeriesWidth = 20000;

struct SeriesPoints {
  std::string T_sn;
  int32_t T_id = 0;
  int64_t N = 0;                        // readings with a time in the window, before thinning
  std::vector<int64_t> Time;            // Unix seconds, ascending
  std::vector<std::optional<int32_t>> T10, RH10;  // values in tenths; absent for NULL
  std::vector<Origin> Org;              // beside Time; empty when every point is extracted
};

// The series of serial numbers `sns` (each exactly as stored, in the order given, each by member
// number), or of every series by member number then serial number when `sns` is empty; each time
// bound applies when longer than one character; readings without a time are left out. width 0
// keeps every reading. corrected: each value is corrected by the certificate of its logger in
// force at its time (task/calibration.h) before the thinning. Absent when the id is not of the
// table form, the statement failed, or the task's origins or the certificates could not be read
// (logged).
std::optional<std::vector<SeriesPoints>> Read_TaskData_Series(db::Pool& pool, const std::string& T_task_id,
                                                              const std::vector<std::string>& sns,
                                                              const std::string& Time_start,
                                                              const std::string& Time_end, int width,
                                                              bool corrected = false);

// Thins s as described above, for columns of [t0, t1] split into width columns.
void ThinSeries(SeriesPoints& s, int64_t t0, int64_t t1, int width);

// {"Series": [{"T_sn", "T_id", "N", "Time": [...], "T_t": [...], "T_rh": [...],
//              "Origin": [[index, "filled"], ...]}, ...]}: Origin lists the points (index into
// Time) that were not extracted, ascending, [] when there is none.
util::Json SeriesJson(const std::vector<SeriesPoints>& series);

}  // namespace task

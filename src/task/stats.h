#pragma once
// Series statistics of a task's data table: per series (t_sn, t_id) the extremes with their
// times, mean, population standard deviation and mean kinetic temperature of the temperature,
// the same figures (without MKT) of the humidity, and, against optional limits, the readings and
// seconds outside; per task the figures over all selected readings with the hot and cold spot.
//
// The figures come from one pass over the selected rows, streamed from one statement and summed
// as they arrive (nothing is held per row). The seconds outside need each reading's successor in
// its series: with limits the rows come ordered by member number and time, a short sort key
// (grouping or partitioning by the 256-character serial column costs the database twice the plain
// aggregate's time; see bench/stats_bench.cpp).
//
// Readings are stored with one decimal; every figure is computed from the values in tenths, so
// sums, means and deviations are exact before the final rounding to 2 decimals.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/context.h"
#include "util/json.h"

namespace task {

// ΔH/R of the mean kinetic temperature, in kelvin (ΔH = 83.144 kJ/mol).
inline constexpr double kMktActivation = 10000.0;

// Storage limits (°C, %); an absent limit counts nothing.
struct StatsLimits {
  std::optional<double> T_min, T_max, RH_min, RH_max;
  bool AnyT() const { return T_min || T_max; }
  bool AnyRH() const { return RH_min || RH_max; }
  bool Any() const { return AnyT() || AnyRH(); }
};

// Sums of one measure (temperature or humidity) of one series, in tenths.
struct MeasureSums {
  int64_t n = 0;        // readings with a value
  int64_t sum10 = 0;    // Σ value×10
  int64_t sq10 = 0;     // Σ (value×10)²
  int64_t min10 = 0, max10 = 0;
  std::string min_time, max_time;  // earliest reading at the extreme ("" when it has no time)

  double Min() const { return min10 / 10.0; }
  double Max() const { return max10 / 10.0; }
  // Mean and population standard deviation, exact up to the final rounding to 2 decimals.
  double Avg2() const;
  double Std2() const;
};

struct SeriesStats {
  std::string T_sn;
  int32_t T_id = 0;
  int64_t N = 0;                   // readings of the series in the window
  std::string Time_start, Time_end;  // first and last reading time
  MeasureSums T, RH;
  double exp_sum = 0;              // Σ exp(-ΔH/R / T_kelvin) over the temperatures
  int64_t T_below = 0, T_above = 0, RH_below = 0, RH_above = 0;
  int64_t T_out_s = 0, RH_out_s = 0;  // a reading outside counts until the next of its series

  double Mkt() const;  // °C, not rounded; NaN without readings
};

// Hot or cold spot: the series, the extreme and the time it was first reached.
struct Spot {
  std::string T_sn;
  int32_t T_id = 0;
  double Value = 0;
  std::string Time;
};

struct TaskStats {
  int64_t N = 0;
  double T_min = 0, T_max = 0, T_avg = 0, T_mkt = 0;  // rounded to 2 decimals
  Spot Hot, Cold;
  double Spread = 0;  // highest series mean minus lowest series mean (2 decimals)
};

struct StatsResult {
  std::vector<SeriesStats> Series;
  TaskStats Task;
  StatsLimits limits;
};

// Rounds half away from zero to 2 decimals.
double Round2(double v);

// Mean kinetic temperature (°C) from Σ exp(-ΔH/R / T_kelvin) over n readings; NaN when n is 0.
double MktFromSum(double exp_sum, int64_t n);

// The task figures from its series (Task.N 0 and the rest 0 when there are none).
TaskStats Summarise(const std::vector<SeriesStats>& series);

// Sees every selected reading that has a time, in the order read: its series, its time as MySQL's
// TO_SECONDS, temperature and humidity in tenths.
using StatsRowFn = std::function<void(const std::string& T_sn, int32_t T_id, int64_t to_seconds, int64_t t10,
                                      int64_t h10)>;

// Statistics of the series of serial numbers `sns` (each exactly as stored, in the order given,
// a repeated one once; every series of a serial number by member number), or of every series of
// the table (by member number, then serial number) when `sns` is empty; each time bound applies
// when longer than one character. Absent when the id is not of the table form or a statement
// failed (logged). An empty selection gives no series and Task.N 0.
std::optional<StatsResult> Read_TaskData_Stats(app::Context& ctx, const std::string& T_task_id,
                                               const std::vector<std::string>& sns, const std::string& Time_start,
                                               const std::string& Time_end, const StatsLimits& limits = {},
                                               const StatsRowFn& on_row = nullptr);

// {"Series": [...], "Task": {...}} as the statistics routes answer; limit keys only for the limits
// given (T_out_s / RH_out_s when either limit of the measure is given).
util::Json StatsJson(const StatsResult& r);

// "2022-3-05 08:07:00" (the task data lists' form) of a MySQL TO_SECONDS value.
std::string TimeTextFromToSeconds(int64_t to_seconds);

}  // namespace task

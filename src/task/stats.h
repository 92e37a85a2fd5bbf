#pragma once
// Series statistics of a task's data table: per series (t_sn, t_id) the extremes with their
// times, mean, population standard deviation and mean kinetic temperature of the temperature,
// the same figures (without MKT) of the humidity, and, against optional limits, the readings and
// seconds outside; per task the figures over all selected readings with the hot and cold spot.
//
// The figures come from one pure accumulator (StatsAccumulator: rows in, figures out) fed by one
// statement read in the table's own order: the rows are kept per series in a compact form and
// each series is put in time order before it is added (an extracted series already is), since a
// sort of the whole selection in the database costs twice the plain aggregate's time (see
// bench/stats_bench.cpp). The continuity check's walk, the gaps and the origin counts come from
// the same pass; the criteria and the verdict are judged after it (Judge).
//
// Readings are stored with one decimal; every figure is computed from the values in tenths, so
// sums, means and deviations are exact before the final rounding to 2 decimals. With the
// protocol's Corrected=1 each reading is first corrected by the certificate of its logger in
// force at its time (task/calibration.h), the corrected value rounded to one decimal, so the
// figures stay in tenths; the rows themselves are not changed.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/mysql.h"
#include "task/calibration.h"
#include "task/check.h"
#include "task/origin.h"
#include "task/protocol.h"
#include "util/json_fwd.h"
#include "util/wall_time.h"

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

// What a verification asks besides the limits: the uniformity's moment length, set points and a
// power-cut or door-opening test. Times are wall-clock times as the readings are stored.
enum class StatsEventType { kNone, kPower, kDoor };

struct StatsEvent {
  StatsEventType type = StatsEventType::kNone;
  util::WallTime start;
  // Door: when the door closed (required). Power: when the test ended; absent = the window's end.
  std::optional<util::WallTime> end;
};

struct StatsOptions {
  int64_t interval = 60;  // seconds per moment of the uniformity (1 to 3600)
  std::optional<double> T_set, RH_set;
  StatsEvent event;  // needs both temperature limits
};

// One series' result of the event test (readings at or after its start).
struct SeriesEvent {
  bool seen = false;  // the series has a reading at or after the start
  // Power cut: seconds from the start to the first reading outside the temperature limits within
  // [start, end] (Held false), else to the last reading within them (Held true).
  int64_t Hold_s = 0;
  bool Held = true;
  // Door opening: seconds from the opening to the first reading outside (absent: none), and from
  // the closing to the first reading after the last one outside (0 when earlier or when nothing
  // left the limits; absent when no reading came back).
  std::optional<int64_t> Exceed_s, Recover_s;
  bool Recovered = true;
};

// A step between two readings of a series longer than its recording interval.
struct SeriesGap {
  std::string Time_start;  // the reading before the gap ("2022-3-05 08:10", as the check quotes it)
  int64_t Seconds = 0;     // to the next reading
};
inline constexpr size_t kMaxListedGaps = 50;

struct SeriesStats {
  std::string T_sn;
  int32_t T_id = 0;
  int64_t N = 0;                   // readings of the series in the window
  std::string Time_start, Time_end;  // first and last reading time
  int64_t Span_s = 0;                // seconds from the first to the last reading
  MeasureSums T, RH;
  double exp_sum = 0;              // Σ exp(-ΔH/R / T_kelvin) over the temperatures
  int64_t T_below = 0, T_above = 0, RH_below = 0, RH_above = 0;
  int64_t T_out_s = 0, RH_out_s = 0;  // a reading outside counts until the next of its series
  // Runs of consecutive readings outside the temperature limits, and the longest run's seconds
  // (counted like T_out_s). Kept only with the verification figures.
  int64_t Excursions = 0, T_out_max_s = 0;
  SeriesEvent Event;
  // Readings by origin (the rest were extracted).
  int64_t Filled = 0, Entered = 0, Edited = 0;
  // The continuity check of the series' readings, as /TaskData/Check walks them, and every step
  // longer than the recording interval (the first kMaxListedGaps; Gaps_total counts them all).
  SeriesCheck Check;
  std::vector<SeriesGap> Gaps;
  int64_t Gaps_total = 0;
  // The logger's certificates over the series' period (Read_TaskData_Stats; the accumulator
  // leaves it "无证书"). The criterion "校准有效" and the report's probe table read it.
  SeriesCalibration Cal;

  bool Out() const { return T_below + T_above + RH_below + RH_above > 0; }
  // (max − min) / 2 in hundredths; meaningful when the measure has readings.
  int64_t TFluct100() const { return (T.max10 - T.min10) * 5; }
  int64_t RHFluct100() const { return (RH.max10 - RH.min10) * 5; }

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

// Spread between the series at the same moment: per moment (a bucket of `interval` seconds of
// Unix time, in which each series gives its first reading) with at least two series, the highest
// minus the lowest value.
struct Uniformity {
  int64_t n = 0;         // moments counted
  int64_t sum10 = 0;     // Σ spread, in tenths
  int64_t max10 = 0;     // the largest spread, in tenths
  int64_t max_unix = 0;  // start of the first moment with the largest spread (Unix seconds)
  std::string max_time;  // the same as a time text of the lists
  double Mean2() const;  // rounded to 2 decimals; NaN when n is 0
};

// The task's result of the event test; the series' own results are in SeriesStats::Event.
struct EventFigures {
  std::string Start, End;  // time texts; End "" for a power cut without readings or a window end
  std::optional<util::WallTime> end;  // End as a time
  size_t series = 0;       // series with readings at or after the start
  // Power cut: the smallest series Hold_s (the first series on ties) and whether all held.
  std::optional<int64_t> Hold_s;
  std::string Hold_sn;
  bool Held = true;
  // Door opening: the smallest series Exceed_s; the largest Recover_s (absent when a series did
  // not recover); whether all recovered.
  std::optional<int64_t> Exceed_s, Recover_s;
  std::string Exceed_sn, Recover_sn;
  bool Recovered = true;
};

// The task's verification figures.
struct VerifyFigures {
  Uniformity T_uniformity, RH_uniformity;
  std::optional<int64_t> T_fluct100, RH_fluct100;  // the largest series figure, in hundredths
  std::string T_fluct_sn, RH_fluct_sn;              // its series (the first in order on ties)
  std::optional<double> T_dev_max, T_dev_min, RH_dev_max, RH_dev_min;  // 2 decimals, with a set point
  bool Pass = true;        // no reading outside any given limit
  int64_t Out_series = 0;  // series with a reading outside
  EventFigures Event;
};

// One criterion of the verdict: what the protocol asks and what was measured, as the report prints
// them.
struct Criterion {
  std::string Key;    // "T_range", "RH_range", "T_uniformity", "T_fluct", "T_dev", "Probes", "Duration",
                      // "Continuity", "Hold", "Recover", "Calibration"
  std::string Title;  // "温度范围", ...
  std::string Limit;  // "2.0 ~ 8.0 ℃"
  std::string Value;  // "2.3 ~ 7.9 ℃"
  bool Pass = false;
};

inline constexpr const char* kVerdictPass = "合格";
inline constexpr const char* kVerdictFail = "不合格";
inline constexpr const char* kVerdictNone = "未判定";

struct StatsResult {
  std::vector<SeriesStats> Series;
  TaskStats Task;
  TaskProtocol protocol;  // the effective protocol the figures were judged against
  StatsLimits limits;     // its limits
  StatsOptions options;   // its moment length, set points and event
  VerifyFigures verify;
  std::vector<Criterion> criteria;  // one per criterion the protocol sets (Judge)
  std::string Verdict = kVerdictNone;
};

// The limits and the options a protocol sets (an event only when its type and start are usable).
StatsLimits LimitsOf(const TaskProtocol& p);
StatsOptions OptionsOf(const TaskProtocol& p);

// One reading as the statistics pass sees it: its wall-clock time, values in tenths.
struct StatsRow {
  const std::string& T_sn;
  int32_t T_id = 0;
  std::optional<util::WallTime> at;
  std::optional<int64_t> t10, h10;
  Origin origin = Origin::kExtracted;
};

// The statistics pass: rows in, figures out, nothing read from anywhere. Rows of one series must
// come in time order (rows without a time first), as ORDER BY t_id, t_time, ID gives them; series
// may interleave. Memory: per series its sums and one entry per moment of the uniformity.
class StatsAccumulator {
 public:
  // window_end: the selection's upper time bound, the end of a power cut without its own.
  StatsAccumulator(const StatsLimits& limits, const StatsOptions& options,
                   std::optional<util::WallTime> window_end = {});
  ~StatsAccumulator();
  StatsAccumulator(const StatsAccumulator&) = delete;
  StatsAccumulator& operator=(const StatsAccumulator&) = delete;

  void Add(const StatsRow& row);

  // The figures. Series are put in order by `before` (first seen order when null) before the task
  // figures are made, since ties go to the first series. Call once.
  using SeriesOrder = std::function<bool(const SeriesStats&, const SeriesStats&)>;
  StatsResult Finish(const SeriesOrder& before = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The criteria and the verdict of r against r.protocol: one entry per criterion set, continuity
// and then calibration ("校准有效", from each SeriesStats::Cal, after all the others) whenever
// any applies; Verdict "合格" when all pass, "不合格" when one fails, "未判定" without any.
void Judge(StatsResult& r);

// Rounds half away from zero to 2 decimals.
double Round2(double v);

// Mean kinetic temperature (°C) from Σ exp(-ΔH/R / T_kelvin) over n readings; NaN when n is 0.
double MktFromSum(double exp_sum, int64_t n);

// The task figures from its series (Task.N 0 and the rest 0 when there are none).
TaskStats Summarise(const std::vector<SeriesStats>& series);

// Sees every selected reading that has a time, in the order the statistics take them: its series,
// its wall-clock time, temperature and humidity in tenths (corrected with Corrected=1,
// as the figures use them).
using StatsRowFn = std::function<void(const std::string& T_sn, int32_t T_id, util::WallTime at, int64_t t10,
                                      int64_t h10)>;

// Statistics of the series of serial numbers `sns` (each exactly as stored, in the order given,
// a repeated one once; every series of a serial number by member number), or of every series of
// the table (by member number, then serial number) when `sns` is empty; each time bound applies
// when longer than one character. Judged against `protocol` (limits, options and criteria come
// from it; with its Corrected=1 the readings are corrected first). Each series' calibration state
// is read whatever Corrected says. Absent when the id is not of the table form or a statement
// failed (logged). An empty selection gives no series and Task.N 0.
// The same on a given connection (a held lock's, so that the figures see what the cluster
// committed before the lock was granted).
std::optional<StatsResult> Read_TaskData_Stats(db::Target target, const std::string& T_task_id,
                                               const std::vector<std::string>& sns, const std::string& Time_start,
                                               const std::string& Time_end, const TaskProtocol& protocol,
                                               const StatsRowFn& on_row = nullptr);

// {"Series": [...], "Task": {...}} as the statistics routes answer, written from the figure
// catalogue (task/figures.h); "Event" beside them when the protocol has an event.
util::Json StatsJson(const StatsResult& r);

// "power" / "door" and back; "" is no event, anything else absent.
std::optional<StatsEventType> ParseEventType(std::string_view text);
const char* EventTypeName(StatsEventType type);

}  // namespace task

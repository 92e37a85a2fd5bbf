/*
 * Turns a finished StatsResult into what readers see. Two static tables describe the series and
 * task figures (key, title, unit, decimals, where used, when shown, how the value is taken), and
 * each value travels as a FigureCell, which FigureText prints and FigureJson puts into the reply.
 * Judge compares the same result with the protocol and the limits and stores the criteria and the
 * verdict in it. StatsJson then writes figures, criteria, verdict and event into one object; it
 * copies the criteria and the verdict as it finds them, so Judge has to run first, on a result
 * whose series and verification figures are filled in.
 */
#include "task/figures.h"

#include "util/json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

namespace task {

namespace {

// A cell of `kind` whose `member` holds v.
template <class T, class V>
FigureCell CellOf(FigureCell::Kind kind, T FigureCell::*member, V&& v) {
  // Only the member that belongs to `kind` is set; the others keep their defaults, so a reader has
  // to switch on kind before touching a member.
  FigureCell c;
  c.kind = kind;
  c.*member = std::forward<V>(v);
  return c;
}

}  // namespace

// A NaN or an infinity gives a default cell instead of a number cell. The table entries for
// averages and deviations rely on this: they hand over their value without first asking whether
// there were readings.
FigureCell FigureCell::Number(double v) {
  if (!std::isfinite(v)) return {};
  return CellOf(Kind::kNumber, &FigureCell::number, v);
}
FigureCell FigureCell::Integer(int64_t v) { return CellOf(Kind::kInteger, &FigureCell::integer, v); }
FigureCell FigureCell::Text(std::string v) { return CellOf(Kind::kText, &FigureCell::text, std::move(v)); }
FigureCell FigureCell::Bool(bool v) { return CellOf(Kind::kBool, &FigureCell::flag, v); }
FigureCell FigureCell::Object(util::Json v) { return CellOf(Kind::kJson, &FigureCell::json, std::move(v)); }

// Rounds halves away from zero; non-finite values pass through unchanged. Example with 1.005 and 2
// decimals: the scaled product is 100.49999999999999, which alone would round to 100; the inner
// rounding makes it 100500000, the division gives 100.5, and the outer rounding 101, so the result
// is 1.01.
double RoundTo(double v, int decimals) {
  if (!std::isfinite(v)) return v;
  const double scale = std::pow(10.0, decimals);
  // The product is taken to 6 more digits first, so that 2.675 (2.67499999...) rounds as written.
  const double r = std::round(std::round(v * scale * 1e6) / 1e6) / scale;
  // Negative zero compares equal to 0 and is replaced, so -0.04 at one decimal prints as "0.0" and
  // not as "-0.0".
  return r == 0 ? 0.0 : r;
}

namespace {

// RoundTo comes before snprintf because %.*f rounds the exact binary value: 1.005 lies slightly
// below its written form and would print as 1.00, out of step with the comparisons in AtMost,
// which also use RoundTo.
std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, RoundTo(v, decimals));
  return buf;
}

}  // namespace

// Only numbers and integers reach the end of the function and get the unit; the other kinds return
// from inside the switch. `decimals` matters for kNumber alone. An empty text prints "-" like a
// null cell, so a table has no blank cells from it.
std::string FigureText(const FigureCell& c, int decimals, const char* unit) {
  std::string t;
  switch (c.kind) {
    case FigureCell::Kind::kNull: return "-";
    case FigureCell::Kind::kNumber: t = Fixed(c.number, decimals); break;
    case FigureCell::Kind::kInteger: t = std::to_string(c.integer); break;
    case FigureCell::Kind::kText: return c.text.empty() ? "-" : c.text;
    case FigureCell::Kind::kBool: return c.flag ? "是" : "否";
    // A JSON string is printed as its bare content; other JSON values are serialized.
    case FigureCell::Kind::kJson: return c.json.is_string() ? c.json.get<std::string>() : util::DumpJson(c.json);
  }
  if (unit && *unit) t += std::string(" ") + unit;
  return t;
}

// Numbers go out as they are held: the decimals of a figure apply to its printed text only. A
// figure that must be rounded in the reply has to be rounded where its value is taken, as the
// series' T_mkt does with Round2.
util::Json FigureJson(const FigureCell& c) {
  switch (c.kind) {
    case FigureCell::Kind::kNull: return nullptr;
    case FigureCell::Kind::kNumber: return c.number;
    case FigureCell::Kind::kInteger: return c.integer;
    case FigureCell::Kind::kText: return c.text;
    case FigureCell::Kind::kBool: return c.flag;
    case FigureCell::Kind::kJson: return c.json;
  }
  // Reached only if kind holds none of the values listed above.
  return nullptr;
}

// Seconds first, then the same length split into units: 3725 gives "3725 秒 (1小时2分5秒)", 3600 gives
// "3600 秒 (1小时)" and -90 gives "-90 秒 (-1分30秒)".
std::string DurationText(int64_t seconds) {
  std::string t = std::to_string(seconds) + " 秒";
  const int64_t a = seconds < 0 ? -seconds : seconds;
  // Below a minute the bracket would only repeat the seconds. From 60 on, at least one of days,
  // hours and minutes is not zero, so the bracket cannot come out empty although zero parts are
  // dropped.
  if (a < 60) return t;
  // Division and remainder run left to right: 90061 gives 90061 / 3600 = 25, and 25 % 24 = 1 hour
  // beside the 1 day, then 1 minute and 1 second.
  const int64_t d = a / 86400, h = a / 3600 % 24, m = a / 60 % 60, s = a % 60;
  std::string h_m;
  if (d) h_m += std::to_string(d) + "天";
  if (h) h_m += std::to_string(h) + "小时";
  if (m) h_m += std::to_string(m) + "分";
  if (s) h_m += std::to_string(s) + "秒";
  return t + " (" + (seconds < 0 ? "-" : "") + h_m + ")";
}

namespace {

using Cell = FigureCell;

// These predicates are the tables' "shown" conditions. They see the whole result and not a single
// series, so a column is either there for every series or for none.
bool Always(const StatsResult&) { return true; }
bool WithTMin(const StatsResult& r) { return r.limits.T_min.has_value(); }
bool WithTMax(const StatsResult& r) { return r.limits.T_max.has_value(); }
bool WithRHMin(const StatsResult& r) { return r.limits.RH_min.has_value(); }
bool WithRHMax(const StatsResult& r) { return r.limits.RH_max.has_value(); }
bool WithT(const StatsResult& r) { return r.limits.AnyT(); }
bool WithRH(const StatsResult& r) { return r.limits.AnyRH(); }
bool WithLimit(const StatsResult& r) { return r.limits.Any(); }
bool WithTSet(const StatsResult& r) { return r.options.T_set.has_value(); }
bool WithRHSet(const StatsResult& r) { return r.options.RH_set.has_value(); }
// A task can have rows and still no temperature among them, so the row count alone is not enough:
// some series must have counted a temperature. Otherwise the task's minimum, maximum and spots are
// hidden rather than shown as numbers nobody measured.
bool AnyTemperature(const StatsResult& r) {
  return r.Task.N > 0 && std::any_of(r.Series.begin(), r.Series.end(), [](const SeriesStats& s) { return s.T.n > 0; });
}

Cell Opt(const std::optional<double>& v) { return v ? Cell::Number(*v) : Cell::Null(); }
// The caller computes v before this test, so Min() and Max() are also called for a series without
// readings; their result is then dropped and the cell is null.
Cell TMeasure(const SeriesStats& s, double v) { return s.T.n > 0 ? Cell::Number(v) : Cell::Null(); }
Cell RHMeasure(const SeriesStats& s, double v) { return s.RH.n > 0 ? Cell::Number(v) : Cell::Null(); }

// The structured form for the reply, with the value unrounded. The report uses the separate
// Hot_text and Cold_text entries, which put the same four parts on one line.
Cell SpotCell(const Spot& s) {
  util::Json j = util::Json::object();
  j["T_sn"] = s.T_sn;
  j["T_id"] = s.T_id;
  j["Value"] = s.Value;
  j["Time"] = s.Time;
  return Cell::Object(std::move(j));
}

// There is no test of n here: a mean that is not finite is caught by Cell::Number. The two helpers
// below must test n themselves, since a tenths value and a text cannot signal "none" that way.
Cell UniformityMean(const Uniformity& u) { return Cell::Number(u.Mean2()); }
// The largest difference is held in tenths: 37 gives 3.7.
Cell UniformityMax(const Uniformity& u) { return u.n > 0 ? Cell::Number(u.max10 / 10.0) : Cell::Null(); }
Cell UniformityTime(const Uniformity& u) { return u.n > 0 ? Cell::Text(u.max_time) : Cell::Null(); }

}  // namespace

// The table is built at the first call and lives until the program ends, so pointers to its
// entries, such as those StatsJson collects, stay valid. The value functions capture nothing and
// take all they need from the result and the series passed in. Continuity has two entries: the
// numeric code for the reply and a wording for the report.
const std::vector<SeriesFigure>& SeriesFigures() {
  using S = const SeriesStats&;
  using R = const StatsResult&;
  static const std::vector<SeriesFigure> k = {
      {"T_sn", "SN", "", 0, kEverywhere, Always, [](R, S s) { return Cell::Text(s.T_sn); }},
      {"T_id", "编号", "", 0, kEverywhere, Always, [](R, S s) { return Cell::Integer(s.T_id); }},
      {"N", "读数", "条", 0, kEverywhere, Always, [](R, S s) { return Cell::Integer(s.N); }},
      {"Time_start", "开始时间", "", 0, kInJson, Always, [](R, S s) { return Cell::Text(s.Time_start); }},
      {"Time_end", "结束时间", "", 0, kInJson, Always, [](R, S s) { return Cell::Text(s.Time_end); }},
      {"T_min", "最低温度", "℃", 1, kEverywhere, Always, [](R, S s) { return TMeasure(s, s.T.Min()); }},
      {"T_min_time", "最低温度时间", "", 0, kInJson, Always, [](R, S s) { return Cell::Text(s.T.min_time); }},
      {"T_max", "最高温度", "℃", 1, kEverywhere, Always, [](R, S s) { return TMeasure(s, s.T.Max()); }},
      {"T_max_time", "最高温度时间", "", 0, kInJson, Always, [](R, S s) { return Cell::Text(s.T.max_time); }},
      {"T_avg", "平均温度", "℃", 2, kEverywhere, Always, [](R, S s) { return Cell::Number(s.T.Avg2()); }},
      {"T_std", "温度标准差", "℃", 2, kEverywhere, Always, [](R, S s) { return Cell::Number(s.T.Std2()); }},
      {"T_mkt", "MKT", "℃", 2, kEverywhere, Always, [](R, S s) { return Cell::Number(Round2(s.Mkt())); }},
      {"RH_min", "最低湿度", "%", 1, kEverywhere, Always, [](R, S s) { return RHMeasure(s, s.RH.Min()); }},
      {"RH_max", "最高湿度", "%", 1, kEverywhere, Always, [](R, S s) { return RHMeasure(s, s.RH.Max()); }},
      {"RH_avg", "平均湿度", "%", 2, kEverywhere, Always, [](R, S s) { return Cell::Number(s.RH.Avg2()); }},
      {"RH_std", "湿度标准差", "%", 2, kInJson, Always, [](R, S s) { return Cell::Number(s.RH.Std2()); }},
      {"T_below", "低于温度下限", "条", 0, kInJson, WithTMin, [](R, S s) { return Cell::Integer(s.T_below); }},
      {"T_above", "高于温度上限", "条", 0, kInJson, WithTMax, [](R, S s) { return Cell::Integer(s.T_above); }},
      {"RH_below", "低于湿度下限", "条", 0, kInJson, WithRHMin, [](R, S s) { return Cell::Integer(s.RH_below); }},
      {"RH_above", "高于湿度上限", "条", 0, kInJson, WithRHMax, [](R, S s) { return Cell::Integer(s.RH_above); }},
      {"T_out_s", "温度超限", "秒", 0, kEverywhere, WithT, [](R, S s) { return Cell::Integer(s.T_out_s); }},
      {"RH_out_s", "湿度超限", "秒", 0, kEverywhere, WithRH, [](R, S s) { return Cell::Integer(s.RH_out_s); }},
      {"T_fluct", "温度波动度", "℃", 2, kEverywhere, Always,
       [](R, S s) { return s.T.n > 0 ? Cell::Number(s.TFluct100() / 100.0) : Cell::Null(); }},
      {"RH_fluct", "湿度波动度", "%", 2, kEverywhere, Always,
       [](R, S s) { return s.RH.n > 0 ? Cell::Number(s.RHFluct100() / 100.0) : Cell::Null(); }},
      {"Excursions", "超限次数", "次", 0, kEverywhere, WithT, [](R, S s) { return Cell::Integer(s.Excursions); }},
      {"T_out_max_s", "最长超限", "秒", 0, kEverywhere, WithT, [](R, S s) { return Cell::Integer(s.T_out_max_s); }},
      {"Filled", "补充", "条", 0, kEverywhere, Always, [](R, S s) { return Cell::Integer(s.Filled); }},
      {"Entered", "录入", "条", 0, kEverywhere, Always, [](R, S s) { return Cell::Integer(s.Entered); }},
      {"Edited", "修改", "条", 0, kEverywhere, Always, [](R, S s) { return Cell::Integer(s.Edited); }},
      {"Check", "连续性", "", 0, kInJson, Always, [](R, S s) { return Cell::Integer(s.Check.Result); }},
      {"Check_text", "连续性", "", 0, kInReport, Always,
       [](R, S s) {
         // Any code other than 200 and 201 reads as abnormal.
         return Cell::Text(s.Check.Result == 200 ? "连续" : s.Check.Result == 201 ? "有缺口(可补充)" : "异常");
       }},
  };
  return k;
}

// Same layout as the series table, but values come from the whole result. Two ways of showing
// "nothing" are used: the temperature figures under AnyTemperature disappear altogether, while
// uniformity and fluctuation are always listed and turn into a null cell.
const std::vector<TaskFigure>& TaskFigures() {
  using R = const StatsResult&;
  static const std::vector<TaskFigure> k = {
      {"N", "读数总数", "条", 0, kEverywhere, Always, [](R r) { return Cell::Integer(r.Task.N); }},
      {"T_min", "最低温度", "℃", 1, kEverywhere, AnyTemperature, [](R r) { return Cell::Number(r.Task.T_min); }},
      {"T_max", "最高温度", "℃", 1, kEverywhere, AnyTemperature, [](R r) { return Cell::Number(r.Task.T_max); }},
      {"T_avg", "平均温度", "℃", 2, kEverywhere, AnyTemperature, [](R r) { return Cell::Number(r.Task.T_avg); }},
      {"T_mkt", "平均动力学温度 (MKT)", "℃", 2, kEverywhere, AnyTemperature,
       [](R r) { return Cell::Number(r.Task.T_mkt); }},
      {"Hot", "热点", "", 1, kInJson, AnyTemperature, [](R r) { return SpotCell(r.Task.Hot); }},
      {"Hot_text", "热点", "", 1, kInReport, AnyTemperature,
       [](R r) {
         const Spot& s = r.Task.Hot;
         // Reads like "A1 (3)  8.4 ℃  2022-3-05 08:10", with two spaces between the parts.
         return Cell::Text(s.T_sn + " (" + std::to_string(s.T_id) + ")  " + FigureText(Cell::Number(s.Value), 1, "℃") +
                           "  " + s.Time);
       }},
      {"Cold", "冷点", "", 1, kInJson, AnyTemperature, [](R r) { return SpotCell(r.Task.Cold); }},
      {"Cold_text", "冷点", "", 1, kInReport, AnyTemperature,
       [](R r) {
         const Spot& s = r.Task.Cold;
         return Cell::Text(s.T_sn + " (" + std::to_string(s.T_id) + ")  " + FigureText(Cell::Number(s.Value), 1, "℃") +
                           "  " + s.Time);
       }},
      {"Spread", "测点均值差", "℃", 2, kEverywhere, AnyTemperature, [](R r) { return Cell::Number(r.Task.Spread); }},
      {"T_uniformity", "温度均匀度", "℃", 2, kEverywhere, Always,
       [](R r) { return UniformityMean(r.verify.T_uniformity); }},
      {"T_uniformity_n", "温度均匀度时刻", "个", 0, kEverywhere, Always,
       [](R r) { return Cell::Integer(r.verify.T_uniformity.n); }},
      {"T_uniformity_max", "最大温差", "℃", 1, kEverywhere, Always,
       [](R r) { return UniformityMax(r.verify.T_uniformity); }},
      {"T_uniformity_max_time", "最大温差时刻", "", 0, kEverywhere, Always,
       [](R r) { return UniformityTime(r.verify.T_uniformity); }},
      {"RH_uniformity", "湿度均匀度", "%", 2, kEverywhere, Always,
       [](R r) { return UniformityMean(r.verify.RH_uniformity); }},
      {"RH_uniformity_n", "湿度均匀度时刻", "个", 0, kEverywhere, Always,
       [](R r) { return Cell::Integer(r.verify.RH_uniformity.n); }},
      {"RH_uniformity_max", "最大湿度差", "%", 1, kEverywhere, Always,
       [](R r) { return UniformityMax(r.verify.RH_uniformity); }},
      {"RH_uniformity_max_time", "最大湿度差时刻", "", 0, kEverywhere, Always,
       [](R r) { return UniformityTime(r.verify.RH_uniformity); }},
      {"T_fluct", "温度波动度", "℃", 2, kEverywhere, Always,
       [](R r) { return r.verify.T_fluct100 ? Cell::Number(*r.verify.T_fluct100 / 100.0) : Cell::Null(); }},
      {"T_fluct_sn", "温度波动度测点", "", 0, kEverywhere, Always,
       [](R r) { return r.verify.T_fluct100 ? Cell::Text(r.verify.T_fluct_sn) : Cell::Null(); }},
      {"RH_fluct", "湿度波动度", "%", 2, kEverywhere, Always,
       [](R r) { return r.verify.RH_fluct100 ? Cell::Number(*r.verify.RH_fluct100 / 100.0) : Cell::Null(); }},
      {"RH_fluct_sn", "湿度波动度测点", "", 0, kEverywhere, Always,
       [](R r) { return r.verify.RH_fluct100 ? Cell::Text(r.verify.RH_fluct_sn) : Cell::Null(); }},
      {"T_dev_max", "温度最大偏差", "℃", 2, kEverywhere, WithTSet, [](R r) { return Opt(r.verify.T_dev_max); }},
      {"T_dev_min", "温度最小偏差", "℃", 2, kEverywhere, WithTSet, [](R r) { return Opt(r.verify.T_dev_min); }},
      {"RH_dev_max", "湿度最大偏差", "%", 2, kEverywhere, WithRHSet, [](R r) { return Opt(r.verify.RH_dev_max); }},
      {"RH_dev_min", "湿度最小偏差", "%", 2, kEverywhere, WithRHSet, [](R r) { return Opt(r.verify.RH_dev_min); }},
      {"Pass", "限值判定", "", 0, kInJson, WithLimit, [](R r) { return Cell::Bool(r.verify.Pass); }},
      {"Out_series", "超限测点", "个", 0, kEverywhere, WithLimit,
       [](R r) { return Cell::Integer(r.verify.Out_series); }},
  };
  return k;
}

// ---- The verdict ----

namespace {

// a <= b at the precision the report prints (`decimals` digits), so that what reads as equal passes.
bool AtMost(double a, double b, int decimals) {
  // Comparing whole numbers of the last printed digit removes binary noise: at 2 decimals 2.004
  // against 2.0 is 200 <= 200 and passes, 2.006 is 201 and fails. llround is needed after the
  // scaling because a product such as 2.01 * 100 can land just beside 201. Values must be finite,
  // as llround has no defined result for NaN.
  const double scale = std::pow(10.0, decimals);
  return std::llround(RoundTo(a, decimals) * scale) <= std::llround(RoundTo(b, decimals) * scale);
}

std::string Num(double v, int decimals, const char* unit) { return FigureText(Cell::Number(v), decimals, unit); }

// "2.0 ~ 8.0 ℃", "≥ 2.0 ℃", "≤ 8.0 ℃".
std::string RangeText(const std::optional<double>& lo, const std::optional<double>& hi, const char* unit) {
  // The unit is given once, after the upper bound.
  if (lo && hi) return Num(*lo, 1, "") + " ~ " + Num(*hi, 1, unit);
  if (lo) return "≥ " + Num(*lo, 1, unit);
  // Reads hi without a test, so at least one of the bounds must be present; RangeCriterion returns
  // early when both are missing.
  return "≤ " + Num(*hi, 1, unit);
}

// The pass decision rests on the counts of readings below and above the limits, which the
// statistics already hold; the lowest and highest values are gathered only to be displayed. A
// limit on a quantity nobody recorded leaves "-" and fails.
void RangeCriterion(StatsResult& r, bool temperature) {
  const auto& lo = temperature ? r.limits.T_min : r.limits.RH_min;
  const auto& hi = temperature ? r.limits.T_max : r.limits.RH_max;
  if (!lo && !hi) return;
  const char* unit = temperature ? "℃" : "%";
  Criterion c{temperature ? "T_range" : "RH_range", temperature ? "温度范围" : "湿度范围", RangeText(lo, hi, unit), "-",
              false};
  // `first` lets the first series with readings set both extremes. Starting from 0 alone would be
  // wrong for a freezer: with readings from -25.0 to -18.0 the highest value would stay at 0.
  bool any = false, first = true;
  int64_t lo10 = 0, hi10 = 0, out = 0;
  for (const auto& s : r.Series) {
    const MeasureSums& m = temperature ? s.T : s.RH;
    if (m.n == 0) continue;
    any = true;
    if (first || m.min10 < lo10) lo10 = m.min10;
    if (first || m.max10 > hi10) hi10 = m.max10;
    first = false;
    out += temperature ? s.T_below + s.T_above : s.RH_below + s.RH_above;
  }
  if (any) {
    c.Value = Num(lo10 / 10.0, 1, "") + " ~ " + Num(hi10 / 10.0, 1, unit);
    // One reading outside is enough to fail, for example "1.8 ~ 8.4 ℃ (超限 3 条)".
    if (out > 0) c.Value += " (超限 " + std::to_string(out) + " 条)";
    c.Pass = out == 0;
  }
  r.criteria.push_back(std::move(c));
}

// The spread of the readings: uniformity, fluctuation and the deviation from the set value.
void SpreadCriteria(StatsResult& r) {
  // Each criterion exists only if the protocol sets its limit. It starts with "-" and not passed,
  // so a figure that could not be computed fails instead of being passed over.
  const TaskProtocol& p = r.protocol;
  const VerifyFigures& v = r.verify;
  if (p.T_uniformity_max) {
    Criterion c{"T_uniformity", "温度均匀度", "≤ " + Num(*p.T_uniformity_max, 2, "℃"), "-", false};
    const double u = v.T_uniformity.Mean2();
    // The mean may be non-finite when there is nothing to average; it must not reach AtMost.
    if (std::isfinite(u)) {
      c.Value = Num(u, 2, "℃");
      c.Pass = AtMost(u, *p.T_uniformity_max, 2);
    }
    r.criteria.push_back(std::move(c));
  }
  if (p.T_fluct_max) {
    Criterion c{"T_fluct", "温度波动度", "≤ " + Num(*p.T_fluct_max, 2, "℃"), "-", false};
    // Held in hundredths: 85 is shown and compared as 0.85.
    if (v.T_fluct100) {
      c.Value = Num(*v.T_fluct100 / 100.0, 2, "℃") + " (" + v.T_fluct_sn + ")";
      c.Pass = AtMost(*v.T_fluct100 / 100.0, *p.T_fluct_max, 2);
    }
    r.criteria.push_back(std::move(c));
  }
  if (p.T_dev_max) {
    Criterion c{"T_dev", "设定值偏差", "≤ ±" + Num(*p.T_dev_max, 2, "℃"), "-", false};
    // A deviation limit without a set value cannot be judged. The criterion is still listed,
    // fails, and says that the set value is missing.
    if (!p.T_set) {
      c.Value = "未设定设定值";
    } else {
      c.Limit += " (设定 " + Num(*p.T_set, 1, "℃") + ")";
      if (v.T_dev_max && v.T_dev_min) {
        // The limit works in both directions, so the larger distance counts: deviations of +0.40
        // and -1.20 give 1.20, which fails a limit of 1.00 although the upper side alone would
        // pass.
        const double worst = std::max(std::fabs(*v.T_dev_max), std::fabs(*v.T_dev_min));
        c.Value = Num(worst, 2, "℃");
        c.Pass = AtMost(worst, *p.T_dev_max, 2);
      }
    }
    r.criteria.push_back(std::move(c));
  }
}

// How many probes there are and how long the shortest series runs.
void CoverageCriteria(StatsResult& r) {
  const TaskProtocol& p = r.protocol;
  if (p.Probes_min) {
    // Every entry of Series counts as a probe, whether or not it has temperature readings.
    const int64_t n = static_cast<int64_t>(r.Series.size());
    r.criteria.push_back(Criterion{"Probes", "测点数量", "≥ " + std::to_string(*p.Probes_min) + " 个",
                                   std::to_string(n) + " 个", n >= *p.Probes_min});
  }
  if (p.Duration_min_s) {
    Criterion c{"Duration", "记录时长", "≥ " + DurationText(*p.Duration_min_s), "-", false};
    // The shortest series decides for all: with 86400 s required and series of 86400 s and 82800
    // s, the value is "82800 秒 (23小时)" plus the serial number, and the criterion fails. Of equally
    // short series the first is named; with no series the pointer stays null and the criterion
    // fails with "-".
    const SeriesStats* shortest = nullptr;
    for (const auto& s : r.Series)
      if (!shortest || s.Span_s < shortest->Span_s) shortest = &s;
    if (shortest) {
      c.Value = DurationText(shortest->Span_s) + " (" + shortest->T_sn + ")";
      c.Pass = shortest->Span_s >= *p.Duration_min_s;
    }
    r.criteria.push_back(std::move(c));
  }
}

// A criterion every series answers for itself: "ok/n <word>", the failing ones listed after it, and
// passed when every series passes. `failure(s)` says why s fails, or is empty when it passes.
template <class Failure>
void EverySeriesCriterion(StatsResult& r, Criterion c, const char* word, Failure failure) {
  const size_t n = r.Series.size();
  size_t ok = 0;
  std::string failed;
  for (const auto& s : r.Series) {
    // An empty string is the only sign of a pass, so a failure function must return some text for
    // each failing series, normally starting with its serial number.
    std::string why = failure(s);
    if (why.empty()) {
      ++ok;
      continue;
    }
    if (!failed.empty()) failed += ", ";
    failed += why;
  }
  // Without this test a task with no series would pass, since 0 == 0. With three series and one
  // gap the value reads "2/3 连续 (A1 有缺口)".
  if (n > 0) {
    c.Value = std::to_string(ok) + "/" + std::to_string(n) + " " + word;
    if (!failed.empty()) c.Value += " (" + failed + ")";
    c.Pass = ok == n;
  }
  r.criteria.push_back(std::move(c));
}

// Continuity: every series answers as continuous, as the check walks it.
void ContinuityCriterion(StatsResult& r) {
  // A gap that could be filled (201) fails just like an abnormal series; only the wording differs.
  EverySeriesCriterion(r, Criterion{"Continuity", "数据连续性", "各测点连续记录", "-", false}, "连续",
                       [](const SeriesStats& s) {
                         if (s.Check.Result == 200) return std::string();
                         return s.T_sn + (s.Check.Result == 201 ? " 有缺口" : " 异常");
                       });
}

// Calibration: every series' period covered by its logger's certificates.
void CalibrationCriterion(StatsResult& r) {
  EverySeriesCriterion(r, Criterion{"Calibration", "校准有效", "各测点校准证书覆盖记录期间", "-", false}, "有效",
                       [](const SeriesStats& s) {
                         if (s.Cal.Valid()) return std::string();
                         std::string why = s.T_sn + " " + CalibrationStateText(s.Cal.State);
                         // The first instant without cover follows the state when there is one, as
                         // in "A1 已过期 2022-3-05 08:00:00".
                         if (!s.Cal.Uncovered.empty()) why += " " + s.Cal.Uncovered;
                         return why;
                       });
}

// The power test's hold time.
void HoldCriterion(StatsResult& r) {
  // Hold_min_s is read below without a test, so this may be called only when the protocol sets it;
  // Judge's `hold` condition ensures that.
  const TaskProtocol& p = r.protocol;
  const EventFigures& e = r.verify.Event;
  Criterion c{"Hold", "断电保温时间", "≥ " + DurationText(*p.Hold_min_s), "-", false};
  // The protocol can name a power test while the event the statistics ran with is of another type
  // or none. There is then no hold time to judge, and the criterion fails with a text saying the
  // test is not fully set up.
  if (r.options.event.type != StatsEventType::kPower) {
    c.Value = "断电测试未完整设定";
  } else if (e.Hold_s) {
    c.Value = DurationText(*e.Hold_s) + " (" + e.Hold_sn + ")";
    c.Pass = *e.Hold_s >= *p.Hold_min_s;
  }
  r.criteria.push_back(std::move(c));
}

// The door test's recovery time.
void RecoverCriterion(StatsResult& r) {
  // As with the hold time, the limit is read without a test and Judge's `recover` condition guards
  // the call. In the chain below only the last branch can pass; the others just choose the text
  // shown beside a failure.
  const TaskProtocol& p = r.protocol;
  const EventFigures& e = r.verify.Event;
  Criterion c{"Recover", "开门恢复时间", "≤ " + DurationText(*p.Recover_max_s), "-", false};
  if (r.options.event.type != StatsEventType::kDoor) {
    c.Value = "开门测试未完整设定";
  } else if (e.series == 0) {
    // Tested before Recovered, so that a task with no series counted for the event shows "-" and
    // is not reported as having failed to recover.
    c.Value = "-";
  } else if (!e.Recovered) {
    c.Value = "未恢复";
  } else if (e.Recover_s) {
    c.Value = DurationText(*e.Recover_s) + (e.Recover_sn.empty() ? "" : " (" + e.Recover_sn + ")");
    c.Pass = *e.Recover_s <= *p.Recover_max_s;
  }
  r.criteria.push_back(std::move(c));
}

}  // namespace

// Safe to repeat, since the old criteria are cleared first. The order of the calls is the order of
// the criteria in the reply, and it also decides whether continuity and calibration are judged at
// all, because both depend on what was added before them.
void Judge(StatsResult& r) {
  r.criteria.clear();
  const TaskProtocol& p = r.protocol;
  RangeCriterion(r, true);
  RangeCriterion(r, false);
  SpreadCriteria(r);
  CoverageCriteria(r);

  // An event criterion needs both the matching test type and its time limit; a hold limit left in
  // a protocol whose type is "door" is ignored.
  const bool hold = p.Event_type == "power" && p.Hold_min_s, recover = p.Event_type == "door" && p.Recover_max_s;
  // Continuity accompanies other criteria and does not start a verdict by itself. The two flags
  // are tested as well because their criteria are added only after it, when the list may still be
  // empty.
  if (!r.criteria.empty() || hold || recover) ContinuityCriterion(r);
  if (hold) HoldCriterion(r);
  if (recover) RecoverCriterion(r);

  // With nothing demanded there is neither pass nor fail. This must come before the calibration
  // criterion, which is added unconditionally and would otherwise give every task a verdict. It
  // also keeps all_of below from seeing an empty list, for which it returns true.
  if (r.criteria.empty()) {
    r.Verdict = kVerdictNone;
    return;
  }
  CalibrationCriterion(r);
  const bool all = std::all_of(r.criteria.begin(), r.criteria.end(), [](const Criterion& c) { return c.Pass; });
  r.Verdict = all ? kVerdictPass : kVerdictFail;
}

// ---- The statistics reply ----

namespace {

util::Json Optional(const std::optional<int64_t>& v) { return v ? util::Json(*v) : util::Json(nullptr); }

// Call it only with an event type other than kNone: whatever is not a power test is written with
// the door test's keys.
util::Json EventJson(const StatsResult& r) {
  const EventFigures& e = r.verify.Event;
  const bool power = r.options.event.type == StatsEventType::kPower;
  util::Json series = util::Json::array();
  for (const auto& s : r.Series) {
    // Series the event did not see are left out of the list, not written with empty values.
    if (!s.Event.seen) continue;
    util::Json j = util::Json::object();
    j["T_sn"] = s.T_sn;
    j["T_id"] = s.T_id;
    if (power) {
      j["Hold_s"] = s.Event.Hold_s;
      j["Held"] = s.Event.Held;
    } else {
      j["Exceed_s"] = Optional(s.Event.Exceed_s);
      j["Recover_s"] = Optional(s.Event.Recover_s);
      j["Recovered"] = s.Event.Recovered;
    }
    series.push_back(std::move(j));
  }
  util::Json out = util::Json::object();
  out["Type"] = EventTypeName(r.options.event.type);
  out["Start"] = e.Start;
  out["End"] = e.End;
  out["Series"] = std::move(series);
  if (power) {
    out["Hold_s"] = Optional(e.Hold_s);
    // The serial number is given only together with its time; without one both are null, so a
    // client never finds a name that belongs to no value.
    out["Hold_sn"] = e.Hold_s ? util::Json(e.Hold_sn) : util::Json(nullptr);
    out["Held"] = e.Held;
  } else {
    out["Exceed_s"] = Optional(e.Exceed_s);
    out["Exceed_sn"] = e.Exceed_s ? util::Json(e.Exceed_sn) : util::Json(nullptr);
    out["Recover_s"] = Optional(e.Recover_s);
    out["Recover_sn"] = e.Recover_s ? util::Json(e.Recover_sn) : util::Json(nullptr);
    out["Recovered"] = e.Recovered;
  }
  return out;
}

}  // namespace

util::Json StatsJson(const StatsResult& r) {
  // The columns are chosen once, before the loop, which is possible because `shown` depends on the
  // result and not on the series. All series objects therefore carry the same keys, and a missing
  // value appears as null.
  std::vector<const SeriesFigure*> series_figures;
  for (const auto& f : SeriesFigures())
    if ((f.use & kInJson) && f.shown(r)) series_figures.push_back(&f);
  util::Json series = util::Json::array();
  for (const auto& s : r.Series) {
    util::Json j = util::Json::object();
    util::ReserveMembers(j, series_figures.size());
    for (const SeriesFigure* f : series_figures) j[f->key] = FigureJson(f->value(r, s));
    series.push_back(std::move(j));
  }
  util::Json task = util::Json::object();
  for (const auto& f : TaskFigures())
    if ((f.use & kInJson) && f.shown(r)) task[f.key] = FigureJson(f.value(r));
  // Protocol, criteria and verdict are not figures and have no table entry, so they are added by
  // hand after the loop.
  task["Protocol"] = ProtocolJson(r.protocol);
  util::Json criteria = util::Json::array();
  for (const auto& c : r.criteria) {
    util::Json j = util::Json::object();
    j["Key"] = c.Key;
    j["Title"] = c.Title;
    j["Limit"] = c.Limit;
    j["Value"] = c.Value;
    j["Pass"] = c.Pass;
    criteria.push_back(std::move(j));
  }
  task["Criteria"] = std::move(criteria);
  task["Verdict"] = r.Verdict;
  util::Json out = util::Json::object();
  util::ReserveMembers(out, 3);  // growing would copy the series
  out["Series"] = std::move(series);
  out["Task"] = std::move(task);
  // Without an event test the key is absent rather than null.
  if (r.options.event.type != StatsEventType::kNone) out["Event"] = EventJson(r);
  return out;
}

}  // namespace task

#include "task/stats.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "db/mysql.h"
#include "db/table.h"
#include "logs/println.h"
#include "task/task_data_model.h"
#include "util/time.h"

namespace task {
namespace {

// Texts of times as the task data lists print them.
constexpr const char* kTimeFormat = "%Y-%c-%d %H:%i:%s";

// The extreme's time travels inside the aggregate: value×10 scaled past every TO_SECONDS value
// (below 10^11 until the year 3000), so MIN/MAX pick the extreme and, among equal values, the
// earliest reading. Decoded by DecodeMinKey / DecodeMaxKey.
constexpr int64_t kKeyScale = 100000000000;  // 10^11

// TO_SECONDS('1970-01-01 00:00:00').
constexpr int64_t kToSecondsEpoch = 62167219200;

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// a / b rounded half away from zero (b > 0).
int64_t RoundDiv(__int128 a, __int128 b) {
  const bool neg = a < 0;
  if (neg) a = -a;
  const __int128 q = (2 * a + b) / (2 * b);
  return static_cast<int64_t>(neg ? -q : q);
}

std::optional<int64_t> Int(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return db::ParseInt64(*v);
}
int64_t IntOr0(const std::optional<std::string>& v) { return Int(v).value_or(0); }
double DoubleOr0(const std::optional<std::string>& v) {
  if (!v) return 0;
  double d = 0;
  if (std::sscanf(v->c_str(), "%lf", &d) != 1) return 0;
  return d;
}

// A limit in tenths for comparing with the stored value×10 (an integer): the product is taken to
// 6 decimals so that 2.3 compares as 23, not 22.999999999999996.
db::Value Tenths(const std::optional<double>& limit) {
  if (!limit) return std::monostate{};
  return std::round(*limit * 10 * 1e6) / 1e6;
}

// Column positions of the statistics statement.
enum Col {
  kSn, kId, kN, kFirst, kLast,
  kTn, kTsum, kTsq, kTmin, kTmax, kTminKey, kTmaxKey, kExpSum,
  kHn, kHsum, kHsq, kHmin, kHmax, kHminKey, kHmaxKey,
  kTbelow, kTabove, kHbelow, kHabove, kTout, kHout,
};

std::string StatsSql(const std::string& table, bool limits, const std::string& where) {
  auto extremes = [](const char* v) {
    const std::string c = v;
    return "COUNT(" + c + "), SUM(" + c + "), SUM(" + c + " * " + c + "), MIN(" + c + "), MAX(" + c + "), MIN(" +
           c + " * 100000000000 + TO_SECONDS(`t_time`)), MAX(" + c + " * 100000000000 - TO_SECONDS(`t_time`))";
  };
  std::string sql = "SELECT `t_sn`, `t_id`, COUNT(*), DATE_FORMAT(MIN(`t_time`), '" + std::string(kTimeFormat) +
                    "'), DATE_FORMAT(MAX(`t_time`), '" + kTimeFormat + "'), " + extremes("t10") +
                    ", SUM(EXP(-10000e0 / (t10 / 10e0 + 273.15e0))), " + extremes("h10");
  if (limits) {
    sql +=
        ", SUM(t10 < ?), SUM(t10 > ?), SUM(h10 < ?), SUM(h10 > ?)"
        ", SUM(IF(t10 < ? OR t10 > ?, TIMESTAMPDIFF(SECOND, `t_time`, nt), 0))"
        ", SUM(IF(h10 < ? OR h10 > ?, TIMESTAMPDIFF(SECOND, `t_time`, nt), 0))";
  }
  sql += " FROM (SELECT `t_sn`, `t_id`, `t_time`, CAST(ROUND(`t_t` * 10) AS SIGNED) AS t10, "
         "CAST(ROUND(`t_rh` * 10) AS SIGNED) AS h10";
  if (limits) sql += ", LEAD(`t_time`) OVER (PARTITION BY `t_sn`, `t_id` ORDER BY `t_time`, `ID`) AS nt";
  sql += " FROM `" + table + "`" + where + ") AS r GROUP BY `t_sn`, `t_id`";
  return sql;
}

void ReadMeasure(const db::Row& row, int n, int sum, int sq, int mn, int mx, int min_key, int max_key,
                 MeasureSums& m) {
  const auto& v = row.values;
  m.n = IntOr0(v[n]);
  if (m.n == 0) return;
  m.sum10 = IntOr0(v[sum]);
  m.sq10 = IntOr0(v[sq]);
  m.min10 = IntOr0(v[mn]);
  m.max10 = IntOr0(v[mx]);
  // The extreme's time, when the reading at the extreme has one.
  if (const auto k = Int(v[min_key])) {
    const int64_t value = FloorDiv(*k, kKeyScale);
    if (value == m.min10) m.min_time = TimeTextFromToSeconds(*k - value * kKeyScale);
  }
  if (const auto k = Int(v[max_key])) {
    const int64_t value = -FloorDiv(-*k, kKeyScale);  // ceiling
    if (value == m.max10) m.max_time = TimeTextFromToSeconds(value * kKeyScale - *k);
  }
}

bool SameAsciiCi(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

util::Json MeasureJson(double v) { return std::isfinite(v) ? util::Json(v) : util::Json(nullptr); }

}  // namespace

double Round2(double v) {
  if (!std::isfinite(v)) return v;
  const double r = std::round(v * 100) / 100;
  return r == 0 ? 0.0 : r;  // no "-0"
}

double MeasureSums::Avg2() const {
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  return RoundDiv(static_cast<__int128>(sum10) * 10, n) / 100.0;
}

double MeasureSums::Std2() const {
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  // n² · variance in hundredths: n·Σx² − (Σx)², exact in 128 bits.
  const __int128 num = static_cast<__int128>(n) * sq10 - static_cast<__int128>(sum10) * sum10;
  const double var100 = static_cast<double>(num) / (static_cast<double>(n) * static_cast<double>(n));
  return Round2(std::sqrt(std::max(0.0, var100)) / 10);
}

double MktFromSum(double exp_sum, int64_t n) {
  if (n <= 0 || !(exp_sum > 0)) return std::numeric_limits<double>::quiet_NaN();
  return kMktActivation / -std::log(exp_sum / static_cast<double>(n)) - 273.15;
}

double SeriesStats::Mkt() const { return MktFromSum(exp_sum, T.n); }

std::string TimeTextFromToSeconds(int64_t to_seconds) {
  using namespace std::chrono;
  const int64_t s = to_seconds - kToSecondsEpoch;
  const int64_t day = FloorDiv(s, 86400);
  const int64_t rest = s - day * 86400;
  const year_month_day ymd{sys_days{days{day}}};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%u-%02u %02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                static_cast<long long>(rest % 60));
  return buf;
}

TaskStats Summarise(const std::vector<SeriesStats>& series) {
  TaskStats t;
  int64_t tn = 0, sum10 = 0;
  double exp_sum = 0;
  const SeriesStats* hot = nullptr;
  const SeriesStats* cold = nullptr;
  double lo_mean = 0, hi_mean = 0;
  bool any_mean = false;
  for (const auto& s : series) {
    t.N += s.N;
    if (s.T.n == 0) continue;
    tn += s.T.n;
    sum10 += s.T.sum10;
    exp_sum += s.exp_sum;
    if (!hot || s.T.max10 > hot->T.max10) hot = &s;
    if (!cold || s.T.min10 < cold->T.min10) cold = &s;
    const double mean = static_cast<double>(s.T.sum10) / 10.0 / static_cast<double>(s.T.n);
    if (!any_mean || mean < lo_mean) lo_mean = mean;
    if (!any_mean || mean > hi_mean) hi_mean = mean;
    any_mean = true;
  }
  if (tn == 0) return t;
  t.T_min = cold->T.Min();
  t.T_max = hot->T.Max();
  t.T_avg = RoundDiv(static_cast<__int128>(sum10) * 10, tn) / 100.0;
  t.T_mkt = Round2(MktFromSum(exp_sum, tn));
  t.Hot = Spot{hot->T_sn, hot->T_id, hot->T.Max(), hot->T.max_time};
  t.Cold = Spot{cold->T_sn, cold->T_id, cold->T.Min(), cold->T.min_time};
  t.Spread = Round2(hi_mean - lo_mean);
  return t;
}

std::optional<StatsResult> Read_TaskData_Stats(app::Context& ctx, const std::string& T_task_id,
                                               const std::vector<std::string>& sns, const std::string& Time_start,
                                               const std::string& Time_end, const StatsLimits& limits) {
  const auto table = TaskDataTableName(T_task_id);
  if (!table) return std::nullopt;

  // Each serial number once, in the order given.
  std::vector<std::string> wanted;
  for (const auto& sn : sns)
    if (std::find(wanted.begin(), wanted.end(), sn) == wanted.end()) wanted.push_back(sn);

  std::vector<db::Value> binds;
  if (limits.Any()) {
    const db::Value tmin = Tenths(limits.T_min), tmax = Tenths(limits.T_max);
    const db::Value hmin = Tenths(limits.RH_min), hmax = Tenths(limits.RH_max);
    binds = {tmin, tmax, hmin, hmax, tmin, tmax, hmin, hmax};
  }
  std::string where;
  auto add = [&](const std::string& cond) { where += (where.empty() ? " WHERE " : " AND ") + cond; };
  if (util::UsableTimeBound(Time_start)) {
    add("`t_time` >= ?");
    binds.emplace_back(Time_start);
  }
  if (util::UsableTimeBound(Time_end)) {
    add("`t_time` <= ?");
    binds.emplace_back(Time_end);
  }
  if (!wanted.empty()) {
    std::string in;
    for (const auto& sn : wanted) {
      in += in.empty() ? "?" : ", ?";
      binds.emplace_back(sn);
    }
    add("`t_sn` IN (" + in + ")");
  }

  StatsResult out;
  out.limits = limits;
  const std::string sql = StatsSql(*table, limits.Any(), where);
  const bool ok = db::Query(ctx.db(), sql, binds, [&](const db::Row& row) {
    const auto& v = row.values;
    if (v.size() < (limits.Any() ? kHout + 1u : kTbelow + 0u)) return false;
    SeriesStats s;
    s.T_sn = v[kSn].value_or("");
    s.T_id = static_cast<int32_t>(IntOr0(v[kId]));
    s.N = IntOr0(v[kN]);
    s.Time_start = v[kFirst].value_or("");
    s.Time_end = v[kLast].value_or("");
    ReadMeasure(row, kTn, kTsum, kTsq, kTmin, kTmax, kTminKey, kTmaxKey, s.T);
    ReadMeasure(row, kHn, kHsum, kHsq, kHmin, kHmax, kHminKey, kHmaxKey, s.RH);
    s.exp_sum = DoubleOr0(v[kExpSum]);
    if (limits.Any()) {
      s.T_below = IntOr0(v[kTbelow]);
      s.T_above = IntOr0(v[kTabove]);
      s.RH_below = IntOr0(v[kHbelow]);
      s.RH_above = IntOr0(v[kHabove]);
      s.T_out_s = IntOr0(v[kTout]);
      s.RH_out_s = IntOr0(v[kHout]);
    }
    out.Series.push_back(std::move(s));
    return true;
  });
  if (!ok) {
    logs::Println("Read_TaskData_Stats: statistics of", T_task_id, "could not be read");
    return std::nullopt;
  }

  // Series order: the serial numbers as asked (the table compares them without regard to case),
  // each by member number; all series by member number, then serial number.
  auto rank = [&](const SeriesStats& s) -> size_t {
    for (size_t i = 0; i < wanted.size(); ++i)
      if (wanted[i] == s.T_sn) return i;
    for (size_t i = 0; i < wanted.size(); ++i)
      if (SameAsciiCi(wanted[i], s.T_sn)) return i;
    return wanted.size();
  };
  std::stable_sort(out.Series.begin(), out.Series.end(), [&](const SeriesStats& a, const SeriesStats& b) {
    const size_t ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb;
    if (a.T_id != b.T_id) return a.T_id < b.T_id;
    return a.T_sn < b.T_sn;
  });
  out.Task = Summarise(out.Series);
  return out;
}

util::Json StatsJson(const StatsResult& r) {
  util::Json series = util::Json::array();
  const StatsLimits& l = r.limits;
  for (const auto& s : r.Series) {
    util::Json j = util::Json::object();
    j["T_sn"] = s.T_sn;
    j["T_id"] = s.T_id;
    j["N"] = s.N;
    j["Time_start"] = s.Time_start;
    j["Time_end"] = s.Time_end;
    const bool t = s.T.n > 0, h = s.RH.n > 0;
    j["T_min"] = t ? util::Json(s.T.Min()) : util::Json(nullptr);
    j["T_min_time"] = s.T.min_time;
    j["T_max"] = t ? util::Json(s.T.Max()) : util::Json(nullptr);
    j["T_max_time"] = s.T.max_time;
    j["T_avg"] = MeasureJson(s.T.Avg2());
    j["T_std"] = MeasureJson(s.T.Std2());
    j["T_mkt"] = MeasureJson(Round2(s.Mkt()));
    j["RH_min"] = h ? util::Json(s.RH.Min()) : util::Json(nullptr);
    j["RH_max"] = h ? util::Json(s.RH.Max()) : util::Json(nullptr);
    j["RH_avg"] = MeasureJson(s.RH.Avg2());
    j["RH_std"] = MeasureJson(s.RH.Std2());
    if (l.T_min) j["T_below"] = s.T_below;
    if (l.T_max) j["T_above"] = s.T_above;
    if (l.RH_min) j["RH_below"] = s.RH_below;
    if (l.RH_max) j["RH_above"] = s.RH_above;
    if (l.AnyT()) j["T_out_s"] = s.T_out_s;
    if (l.AnyRH()) j["RH_out_s"] = s.RH_out_s;
    series.push_back(std::move(j));
  }
  util::Json task = util::Json::object();
  const TaskStats& t = r.Task;
  task["N"] = t.N;
  if (t.N > 0 && !r.Series.empty() && std::any_of(r.Series.begin(), r.Series.end(),
                                                   [](const SeriesStats& s) { return s.T.n > 0; })) {
    task["T_min"] = t.T_min;
    task["T_max"] = t.T_max;
    task["T_avg"] = t.T_avg;
    task["T_mkt"] = t.T_mkt;
    auto spot = [](const Spot& s) {
      util::Json j = util::Json::object();
      j["T_sn"] = s.T_sn;
      j["T_id"] = s.T_id;
      j["Value"] = s.Value;
      j["Time"] = s.Time;
      return j;
    };
    task["Hot"] = spot(t.Hot);
    task["Cold"] = spot(t.Cold);
    task["Spread"] = t.Spread;
  }
  util::Json out = util::Json::object();
  out["Series"] = std::move(series);
  out["Task"] = std::move(task);
  return out;
}

}  // namespace task

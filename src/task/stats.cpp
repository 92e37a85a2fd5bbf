#include "task/stats.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <map>
#include <string_view>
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

// A stored reading (one decimal) in tenths.
int64_t Tenths(std::string_view text) {
  double v = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  (void)p;
  if (ec != std::errc()) return 0;
  return std::llround(v * 10);
}

// A limit in tenths for comparing with a reading in tenths (an integer): the product is taken to
// 6 decimals so that 2.3 compares as 23, not 22.999999999999996.
std::optional<double> LimitTenths(const std::optional<double>& limit) {
  if (!limit) return std::nullopt;
  return std::round(*limit * 10 * 1e6) / 1e6;
}

// One series while the rows stream by.
struct Acc {
  SeriesStats s;
  std::optional<int64_t> first, last;   // reading times (TO_SECONDS)
  std::optional<int64_t> t_min_at, t_max_at;
  std::optional<int64_t> prev;           // time of the previous reading with a time
  bool prev_t_out = false, prev_h_out = false;
};

void AddMeasure(MeasureSums& m, int64_t v10, const std::optional<int64_t>& at, std::optional<int64_t>* min_at,
                std::optional<int64_t>* max_at) {
  // The extreme's time is the earliest reading at it (a reading without a time only when no
  // reading at the extreme has one).
  auto earlier = [](const std::optional<int64_t>& a, const std::optional<int64_t>& b) {
    return a && (!b || *a < *b);
  };
  if (m.n == 0 || v10 < m.min10 || (v10 == m.min10 && min_at && earlier(at, *min_at))) {
    m.min10 = v10;
    if (min_at) *min_at = at;
  }
  if (m.n == 0 || v10 > m.max10 || (v10 == m.max10 && max_at && earlier(at, *max_at))) {
    m.max10 = v10;
    if (max_at) *max_at = at;
  }
  ++m.n;
  m.sum10 += v10;
  m.sq10 += v10 * v10;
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
                                               const std::string& Time_end, const StatsLimits& limits,
                                               const StatsRowFn& on_row) {
  const auto table = TaskDataTableName(T_task_id);
  if (!table) return std::nullopt;

  // Each serial number once, in the order given.
  std::vector<std::string> wanted;
  for (const auto& sn : sns)
    if (std::find(wanted.begin(), wanted.end(), sn) == wanted.end()) wanted.push_back(sn);

  std::vector<db::Value> binds;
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
  // One pass over the selected rows. The seconds outside need each reading's successor in its
  // series: then the rows come in time order per member number (a short sort key; series that
  // share a member number interleave and are told apart here).
  std::string sql = "SELECT `t_sn`, `t_id`, `t_t`, `t_rh`, TO_SECONDS(`t_time`) FROM `" + *table + "`" + where;
  if (limits.Any()) sql += " ORDER BY `t_id`, `t_time`, `ID`";

  const auto t_lo = LimitTenths(limits.T_min), t_hi = LimitTenths(limits.T_max);
  const auto h_lo = LimitTenths(limits.RH_min), h_hi = LimitTenths(limits.RH_max);
  std::vector<Acc> accs;
  std::map<std::pair<std::string, int32_t>, size_t> index;
  size_t last = SIZE_MAX;
  const bool ok = db::Query(ctx.db(), sql, binds, [&](const db::Row& row) {
    const auto& v = row.values;
    if (v.size() < 5) return false;
    static const std::string kNoSerial;
    const std::string& sn = v[0] ? *v[0] : kNoSerial;
    const int32_t id = v[1] ? static_cast<int32_t>(db::ParseInt64(*v[1])) : 0;
    if (last == SIZE_MAX || accs[last].s.T_id != id || accs[last].s.T_sn != sn) {
      auto [it, fresh] = index.emplace(std::make_pair(sn, id), accs.size());
      if (fresh) {
        accs.emplace_back();
        accs.back().s.T_sn = sn;
        accs.back().s.T_id = id;
      }
      last = it->second;
    }
    Acc& a = accs[last];
    SeriesStats& s = a.s;
    std::optional<int64_t> at;
    if (v[4]) at = db::ParseInt64(*v[4]);
    ++s.N;
    if (at) {
      if (!a.first || *at < *a.first) a.first = at;
      if (!a.last || *at > *a.last) a.last = at;
    }
    bool t_out = false, h_out = false;
    const int64_t t10 = v[2] ? Tenths(*v[2]) : 0, h10 = v[3] ? Tenths(*v[3]) : 0;
    if (on_row && at) on_row(sn, id, *at, t10, h10);
    if (v[2]) {
      AddMeasure(s.T, t10, at, &a.t_min_at, &a.t_max_at);
      s.exp_sum += std::exp(-kMktActivation / (static_cast<double>(t10) / 10 + 273.15));
      const bool below = t_lo && t10 < *t_lo, above = t_hi && t10 > *t_hi;
      s.T_below += below;
      s.T_above += above;
      t_out = below || above;
    }
    if (v[3]) {
      AddMeasure(s.RH, h10, at, nullptr, nullptr);
      const bool below = h_lo && h10 < *h_lo, above = h_hi && h10 > *h_hi;
      s.RH_below += below;
      s.RH_above += above;
      h_out = below || above;
    }
    // A reading outside counts until the next reading of its series (rows in time order here).
    if (limits.Any() && at) {
      if (a.prev) {
        if (a.prev_t_out) s.T_out_s += *at - *a.prev;
        if (a.prev_h_out) s.RH_out_s += *at - *a.prev;
      }
      a.prev = at;
      a.prev_t_out = t_out;
      a.prev_h_out = h_out;
    }
    return true;
  });
  if (!ok) {
    logs::Println("Read_TaskData_Stats: statistics of", T_task_id, "could not be read");
    return std::nullopt;
  }

  StatsResult out;
  out.limits = limits;
  for (auto& a : accs) {
    SeriesStats& s = a.s;
    if (a.first) s.Time_start = TimeTextFromToSeconds(*a.first);
    if (a.last) s.Time_end = TimeTextFromToSeconds(*a.last);
    if (a.t_min_at) s.T.min_time = TimeTextFromToSeconds(*a.t_min_at);
    if (a.t_max_at) s.T.max_time = TimeTextFromToSeconds(*a.t_max_at);
    out.Series.push_back(std::move(s));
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
  util::ReserveMembers(out, 2);  // growing would copy the series
  out["Series"] = std::move(series);
  out["Task"] = std::move(task);
  return out;
}

}  // namespace task

#include "task/stats.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <map>
#include <queue>
#include <string_view>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "util/civil.h"
#include "util/time.h"
#include "util/wall_time.h"

namespace task {
namespace {

using util::FloorDiv;

// a / b rounded half away from zero (b > 0).
int64_t RoundDiv(__int128 a, __int128 b) {
  const bool neg = a < 0;
  if (neg) a = -a;
  const __int128 q = (2 * a + b) / (2 * b);
  return static_cast<int64_t>(neg ? -q : q);
}

// A limit in tenths for comparing with a reading in tenths (an integer): the product is taken to
// 6 decimals so that 2.3 compares as 23, not 22.999999999999996.
std::optional<double> LimitTenths(const std::optional<double>& limit) {
  if (!limit) return std::nullopt;
  return std::round(*limit * 10 * 1e6) / 1e6;
}

// One series' first reading in one moment of the uniformity (per measure: the first with a value).
struct Moment {
  int64_t bucket;
  int32_t t10 = 0, h10 = 0;
  bool has_t = false, has_h = false;
};

// One series while the rows stream by.
struct Acc {
  SeriesStats s;
  std::optional<util::WallTime> first, last;   // reading times
  std::optional<util::WallTime> t_min_at, t_max_at;
  std::optional<util::WallTime> prev;           // time of the previous reading with a time
  bool prev_t_out = false, prev_h_out = false;
  // Verification figures (rows of the series in time order).
  std::vector<Moment> moments;           // by moment, ascending
  int64_t run_s = 0;                     // seconds of the current run outside the temperature limits
  std::optional<util::WallTime> ev_first_out, ev_last_out, ev_back, ev_last_in;
  // The continuity check's walk, and the gaps on the readings' minutes.
  SeriesWalker walker{"", 0};
  int64_t gap_rows = 0, gap_step = 0;
  util::WallTime gap_first, gap_prev;
  std::string gap_prev_text;
};

// "2022-3-05 08:10" of a minute, as the check reads the rows; the date part is made once per day.
class MinuteText {
 public:
  const std::string& operator()(util::WallTime minute) {
    const util::WallTime midnight = minute.Floor(86400);
    const int64_t day = midnight.Seconds() / 86400;
    if (day != day_) {
      date_ = midnight.ListMinuteText();
      date_.resize(date_.size() - 5);  // less "00:00"
      day_ = day;
    }
    const int64_t in_day = minute - midnight;
    const int h = static_cast<int>(in_day / 3600), m = static_cast<int>(in_day / 60 % 60);
    text_ = date_;
    text_ += static_cast<char>('0' + h / 10);
    text_ += static_cast<char>('0' + h % 10);
    text_ += ':';
    text_ += static_cast<char>('0' + m / 10);
    text_ += static_cast<char>('0' + m % 10);
    return text_;
  }

 private:
  int64_t day_ = INT64_MIN;
  std::string date_, text_;
};

// "2022-3-05 08:07:00" of a Unix second count in local time.
std::string LocalTimeText(int64_t unix_s) { return util::WallTime::FromUnix(unix_s).ListText(); }

// Uniformity of both measures over the series' moments (each list ascending): the lists are
// merged moment by moment.
void MergeMoments(const std::vector<Acc>& accs, int64_t interval, Uniformity& t, Uniformity& rh) {
  using Head = std::pair<int64_t, size_t>;  // (bucket, series)
  std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
  std::vector<size_t> pos(accs.size(), 0);
  for (size_t i = 0; i < accs.size(); ++i)
    if (!accs[i].moments.empty()) heads.emplace(accs[i].moments[0].bucket, i);
  struct Spread {
    int64_t n = 0, lo = 0, hi = 0;
    void Add(int64_t v) {
      if (n == 0 || v < lo) lo = v;
      if (n == 0 || v > hi) hi = v;
      ++n;
    }
  };
  auto count = [&](Uniformity& u, const Spread& sp, int64_t bucket) {
    if (sp.n < 2) return;
    const int64_t d = sp.hi - sp.lo;
    if (u.n == 0 || d > u.max10) {
      u.max10 = d;
      u.max_unix = bucket * interval;
    }
    ++u.n;
    u.sum10 += d;
  };
  while (!heads.empty()) {
    const int64_t bucket = heads.top().first;
    Spread ts, hs;
    while (!heads.empty() && heads.top().first == bucket) {
      const size_t i = heads.top().second;
      heads.pop();
      const Moment& m = accs[i].moments[pos[i]];
      if (m.has_t) ts.Add(m.t10);
      if (m.has_h) hs.Add(m.h10);
      if (++pos[i] < accs[i].moments.size()) heads.emplace(accs[i].moments[pos[i]].bucket, i);
    }
    count(t, ts, bucket);
    count(rh, hs, bucket);
  }
  if (t.n > 0) t.max_time = LocalTimeText(t.max_unix);
  if (rh.n > 0) rh.max_time = LocalTimeText(rh.max_unix);
}

// a − set rounded half away from zero to 2 decimals, a in tenths (the set point taken to 6
// decimals of hundredths so that 5.3 is 530, not 529.9999999999999).
double Deviation2(int64_t a10, double set) {
  const double set100 = std::round(set * 100 * 1e6) / 1e6;
  const double r = std::round(static_cast<double>(a10) * 10 - set100) / 100;
  return r == 0 ? 0.0 : r;
}

void FinishSeriesEvent(const StatsEvent& ev, Acc& a) {
  SeriesEvent& e = a.s.Event;
  if (!e.seen) return;
  if (ev.type == StatsEventType::kPower) {
    if (a.ev_first_out) {
      e.Hold_s = *a.ev_first_out - ev.start;
      e.Held = false;
    } else {
      e.Hold_s = a.ev_last_in ? *a.ev_last_in - ev.start : 0;
      e.Held = true;
    }
    return;
  }
  if (!a.ev_first_out) {
    e.Recover_s = 0;
    e.Recovered = true;
    return;
  }
  e.Exceed_s = *a.ev_first_out - ev.start;
  if (a.ev_back) {
    e.Recover_s = std::max<int64_t>(0, *a.ev_back - ev.end.value_or(ev.start));
    e.Recovered = true;
  } else {
    e.Recovered = false;
  }
}

// The task's verification figures from its series (in their final order).
void Verify(StatsResult& r, std::optional<util::WallTime> power_end, std::optional<util::WallTime> last_reading) {
  VerifyFigures& v = r.verify;
  for (const auto& s : r.Series) {
    if (s.T.n > 0 && (!v.T_fluct100 || s.TFluct100() > *v.T_fluct100)) {
      v.T_fluct100 = s.TFluct100();
      v.T_fluct_sn = s.T_sn;
    }
    if (s.RH.n > 0 && (!v.RH_fluct100 || s.RHFluct100() > *v.RH_fluct100)) {
      v.RH_fluct100 = s.RHFluct100();
      v.RH_fluct_sn = s.T_sn;
    }
    if (s.Out()) ++v.Out_series;
  }
  v.Pass = v.Out_series == 0;
  const bool any_t = std::any_of(r.Series.begin(), r.Series.end(), [](const SeriesStats& s) { return s.T.n > 0; });
  const bool any_h = std::any_of(r.Series.begin(), r.Series.end(), [](const SeriesStats& s) { return s.RH.n > 0; });
  if (any_t && r.options.T_set) {
    v.T_dev_max = Deviation2(std::llround(r.Task.T_max * 10), *r.options.T_set);
    v.T_dev_min = Deviation2(std::llround(r.Task.T_min * 10), *r.options.T_set);
  }
  if (any_h && r.options.RH_set) {
    int64_t lo = 0, hi = 0;
    bool first = true;
    for (const auto& s : r.Series) {
      if (s.RH.n == 0) continue;
      if (first || s.RH.min10 < lo) lo = s.RH.min10;
      if (first || s.RH.max10 > hi) hi = s.RH.max10;
      first = false;
    }
    v.RH_dev_max = Deviation2(hi, *r.options.RH_set);
    v.RH_dev_min = Deviation2(lo, *r.options.RH_set);
  }

  const StatsEvent& ev = r.options.event;
  if (ev.type == StatsEventType::kNone) return;
  EventFigures& e = v.Event;
  e.Start = ev.start.ListText();
  if (ev.type == StatsEventType::kDoor || ev.end)
    e.end = ev.end;
  else if (power_end)
    e.end = power_end;
  else
    e.end = last_reading;
  if (e.end) e.End = e.end->ListText();
  for (const auto& s : r.Series) {
    const SeriesEvent& x = s.Event;
    if (!x.seen) continue;
    ++e.series;
    if (ev.type == StatsEventType::kPower) {
      if (!e.Hold_s || x.Hold_s < *e.Hold_s) {
        e.Hold_s = x.Hold_s;
        e.Hold_sn = s.T_sn;
      }
      e.Held = e.Held && x.Held;
      continue;
    }
    if (x.Exceed_s && (!e.Exceed_s || *x.Exceed_s < *e.Exceed_s)) {
      e.Exceed_s = x.Exceed_s;
      e.Exceed_sn = s.T_sn;
    }
    if (x.Recover_s && (!e.Recover_s || *x.Recover_s > *e.Recover_s)) {
      e.Recover_s = x.Recover_s;
      e.Recover_sn = s.T_sn;
    }
    if (!x.Recovered) e.Recovered = false;
  }
  if (!e.Recovered) {
    e.Recover_s.reset();
    e.Recover_sn.clear();
  }
}

void AddMeasure(MeasureSums& m, int64_t v10, const std::optional<util::WallTime>& at,
                std::optional<util::WallTime>* min_at, std::optional<util::WallTime>* max_at) {
  // The extreme's time is the earliest reading at it (a reading without a time only when no
  // reading at the extreme has one).
  auto earlier = [](const std::optional<util::WallTime>& a, const std::optional<util::WallTime>& b) {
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

double Uniformity::Mean2() const {
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  return RoundDiv(static_cast<__int128>(sum10) * 10, n) / 100.0;
}

std::optional<StatsEventType> ParseEventType(std::string_view text) {
  if (text.empty()) return StatsEventType::kNone;
  if (text == "power") return StatsEventType::kPower;
  if (text == "door") return StatsEventType::kDoor;
  return std::nullopt;
}

const char* EventTypeName(StatsEventType type) {
  switch (type) {
    case StatsEventType::kPower: return "power";
    case StatsEventType::kDoor: return "door";
    case StatsEventType::kNone: break;
  }
  return "";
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

StatsLimits LimitsOf(const TaskProtocol& p) { return StatsLimits{p.T_min, p.T_max, p.RH_min, p.RH_max}; }

StatsOptions OptionsOf(const TaskProtocol& p) {
  StatsOptions o;
  o.interval = std::clamp<int64_t>(p.IntervalOrDefault(), 1, 3600);
  o.T_set = p.T_set;
  o.RH_set = p.RH_set;
  const auto type = ParseEventType(p.Event_type);
  const auto start = p.Event_start.empty() ? std::nullopt : util::WallTime::Parse(p.Event_start);
  const auto end = p.Event_end.empty() ? std::nullopt : util::WallTime::Parse(p.Event_end);
  // An event is judged only when it can be: it starts somewhere, a door closes after it opened,
  // a power cut ends (when given) after it began, and both temperature limits are known.
  if (type && *type != StatsEventType::kNone && start && p.T_min && p.T_max &&
      !(*type == StatsEventType::kDoor && !end) && !(end && *end < *start)) {
    o.event.type = *type;
    o.event.start = *start;
    o.event.end = end;
  }
  return o;
}

struct StatsAccumulator::Impl {
  StatsLimits limits;
  StatsOptions options;
  int64_t interval = 60;
  std::optional<util::WallTime> power_end;  // none: no end
  std::optional<double> t_lo, t_hi, h_lo, h_hi;
  std::optional<util::WallTime> last_reading;
  MinuteText minute_text;
  std::vector<Acc> accs;
  std::map<std::pair<std::string, int32_t>, size_t> index;
  size_t last = SIZE_MAX;

  Acc& SeriesOf(const std::string& sn, int32_t id) {
    if (last != SIZE_MAX && accs[last].s.T_id == id && accs[last].s.T_sn == sn) return accs[last];
    auto [it, fresh] = index.emplace(std::make_pair(sn, id), accs.size());
    if (fresh) {
      accs.emplace_back();
      accs.back().s.T_sn = sn;
      accs.back().s.T_id = id;
      accs.back().walker = SeriesWalker(sn, id, /*trace=*/false);
    }
    last = it->second;
    return accs[last];
  }

  // The gaps of a series on its readings' minutes: every step longer than the interval between
  // its first two readings.
  void Gap(Acc& a, util::WallTime m, const std::string& text) {
    const int64_t n = ++a.gap_rows;
    if (n == 1) {
      a.gap_first = m;
    } else if (n == 2) {
      a.gap_step = m - a.gap_first;
    } else if (a.gap_step > 0 && m - a.gap_prev > a.gap_step) {
      ++a.s.Gaps_total;
      if (a.s.Gaps.size() < kMaxListedGaps) a.s.Gaps.push_back(SeriesGap{a.gap_prev_text, m - a.gap_prev});
    }
    a.gap_prev = m;
    a.gap_prev_text = text;
  }
};

StatsAccumulator::StatsAccumulator(const StatsLimits& limits, const StatsOptions& options,
                                   std::optional<util::WallTime> window_end)
    : impl_(std::make_unique<Impl>()) {
  Impl& x = *impl_;
  x.limits = limits;
  x.options = options;
  x.interval = std::clamp<int64_t>(options.interval, 1, 3600);
  // A power cut without its own end lasts to the window's end, or to the last reading.
  if (options.event.type == StatsEventType::kPower) {
    if (options.event.end)
      x.power_end = *options.event.end;
    else if (window_end)
      x.power_end = *window_end;
  }
  x.t_lo = LimitTenths(limits.T_min);
  x.t_hi = LimitTenths(limits.T_max);
  x.h_lo = LimitTenths(limits.RH_min);
  x.h_hi = LimitTenths(limits.RH_max);
}

StatsAccumulator::~StatsAccumulator() = default;

namespace {

// The steps of StatsAccumulator::Add: plain functions of the series' state, inlined into the loop.

inline void CountOrigin(SeriesStats& s, Origin origin) {
  switch (origin) {
    case Origin::kFilled: ++s.Filled; break;
    case Origin::kEntered: ++s.Entered; break;
    case Origin::kEdited: ++s.Edited; break;
    case Origin::kExtracted: break;
  }
}

// A reading outside counts until the next reading of its series; `at` has a value.
inline void AddOutsideTime(Acc& a, const std::optional<util::WallTime>& at, bool t_out, bool h_out) {
  SeriesStats& s = a.s;
  if (a.prev) {
    const int64_t d = *at - *a.prev;
    if (a.prev_t_out) {
      s.T_out_s += d;
      a.run_s += d;
    }
    if (a.prev_h_out) s.RH_out_s += d;
  }
  if (t_out && !a.prev_t_out) {
    ++s.Excursions;
    a.run_s = 0;
  } else if (!t_out && a.prev_t_out) {
    s.T_out_max_s = std::max(s.T_out_max_s, a.run_s);
  }
  a.prev = at;
  a.prev_t_out = t_out;
  a.prev_h_out = h_out;
}

// The series' first reading (per measure) in each moment; later moments come later.
inline void AddMoment(Acc& a, int64_t bucket, const StatsRow& row) {
  if (a.moments.empty() || a.moments.back().bucket != bucket) a.moments.push_back(Moment{bucket});
  Moment& mo = a.moments.back();
  if (row.t10 && !mo.has_t) {
    mo.t10 = static_cast<int32_t>(*row.t10);
    mo.has_t = true;
  }
  if (row.h10 && !mo.has_h) {
    mo.h10 = static_cast<int32_t>(*row.h10);
    mo.has_h = true;
  }
}

// The reading's part in the power or door test; `at` has a value.
inline void AddEventReading(Acc& a, const StatsEvent& ev, const std::optional<util::WallTime>& power_end,
                            const std::optional<util::WallTime>& at, bool t_out) {
  if (ev.type == StatsEventType::kNone || *at < ev.start) return;
  a.s.Event.seen = true;
  if (ev.type == StatsEventType::kPower) {
    if (!power_end || *at <= *power_end) {
      if (t_out && !a.ev_first_out) a.ev_first_out = at;
      a.ev_last_in = at;
    }
  } else if (t_out) {
    if (!a.ev_first_out) a.ev_first_out = at;
    a.ev_last_out = at;
    a.ev_back.reset();
  } else if (a.ev_last_out && !a.ev_back) {
    a.ev_back = at;
  }
}

}  // namespace

void StatsAccumulator::Add(const StatsRow& row) {
  Impl& x = *impl_;
  Acc& a = x.SeriesOf(row.T_sn, row.T_id);
  SeriesStats& s = a.s;
  const std::optional<util::WallTime>& at = row.at;
  ++s.N;
  CountOrigin(s, row.origin);
  if (at) {
    if (!a.first || *at < *a.first) a.first = at;
    if (!a.last || *at > *a.last) a.last = at;
    // The check reads times to the minute.
    const util::WallTime minute = at->Floor(60);
    const std::string& text = x.minute_text(minute);
    a.walker.AddAt(text, minute.Seconds());
    x.Gap(a, minute, text);
  } else {
    a.walker.Add("");
  }
  bool t_out = false, h_out = false;
  if (row.t10) {
    const int64_t t10 = *row.t10;
    AddMeasure(s.T, t10, at, &a.t_min_at, &a.t_max_at);
    s.exp_sum += std::exp(-kMktActivation / (static_cast<double>(t10) / 10 + 273.15));
    const bool below = x.t_lo && t10 < *x.t_lo, above = x.t_hi && t10 > *x.t_hi;
    s.T_below += below;
    s.T_above += above;
    t_out = below || above;
  }
  if (row.h10) {
    const int64_t h10 = *row.h10;
    AddMeasure(s.RH, h10, at, nullptr, nullptr);
    const bool below = x.h_lo && h10 < *x.h_lo, above = x.h_hi && h10 > *x.h_hi;
    s.RH_below += below;
    s.RH_above += above;
    h_out = below || above;
  }
  if (!at) return;
  AddOutsideTime(a, at, t_out, h_out);
  if (!x.last_reading || *at > *x.last_reading) x.last_reading = at;
  AddMoment(a, FloorDiv(at->ToUnix(), x.interval), row);
  AddEventReading(a, x.options.event, x.power_end, at, t_out);
}

StatsResult StatsAccumulator::Finish(const SeriesOrder& before) {
  Impl& x = *impl_;
  StatsResult out;
  out.limits = x.limits;
  out.options = x.options;
  const StatsEvent& ev = x.options.event;
  MergeMoments(x.accs, x.interval, out.verify.T_uniformity, out.verify.RH_uniformity);
  for (auto& a : x.accs) {
    if (a.prev_t_out) a.s.T_out_max_s = std::max(a.s.T_out_max_s, a.run_s);
    if (ev.type != StatsEventType::kNone) FinishSeriesEvent(ev, a);
    SeriesStats& s = a.s;
    if (a.first) s.Time_start = a.first->ListText();
    if (a.last) s.Time_end = a.last->ListText();
    if (a.first && a.last) s.Span_s = *a.last - *a.first;
    if (a.t_min_at) s.T.min_time = a.t_min_at->ListText();
    if (a.t_max_at) s.T.max_time = a.t_max_at->ListText();
    s.Check = a.walker.Finish();
    out.Series.push_back(std::move(s));
  }
  x.accs.clear();
  x.index.clear();
  x.last = SIZE_MAX;
  if (before) std::stable_sort(out.Series.begin(), out.Series.end(), before);
  out.Task = Summarise(out.Series);
  Verify(out, x.power_end, x.last_reading);
  return out;
}

}  // namespace task

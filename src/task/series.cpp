#include "task/series.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <string_view>

#include "db/mysql.h"
#include "logs/println.h"
#include "task/calibration.h"
#include "task/selection.h"
#include "task/task_data_model.h"
#include "task/task_table.h"
#include "util/json.h"
#include "util/time.h"
#include "util/wall_time.h"

namespace task {
namespace {

std::optional<int32_t> Tenths(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  double v = 0;
  const auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  (void)p;
  if (ec != std::errc()) return std::nullopt;
  return static_cast<int32_t>(std::llround(v * 10));
}


// Puts a series in time order (readings at the same second keep the order they were read in).
void SortByTime(SeriesPoints& s) {
  if (std::is_sorted(s.Time.begin(), s.Time.end())) return;
  std::vector<size_t> order(s.Time.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return s.Time[a] < s.Time[b]; });
  SeriesPoints sorted;
  const bool origins = !s.Org.empty();
  for (size_t i : order) {
    sorted.Time.push_back(s.Time[i]);
    sorted.T10.push_back(s.T10[i]);
    sorted.RH10.push_back(s.RH10[i]);
    if (origins) sorted.Org.push_back(s.Org[i]);
  }
  s.Time = std::move(sorted.Time);
  s.T10 = std::move(sorted.T10);
  s.RH10 = std::move(sorted.RH10);
  s.Org = std::move(sorted.Org);
}

// The first non-extracted origin among points [from, to) of s (extracted when none is).
Origin FirstOrigin(const SeriesPoints& s, size_t from, size_t to) {
  for (size_t k = from; k < to && k < s.Org.size(); ++k)
    if (s.Org[k] != Origin::kExtracted) return s.Org[k];
  return Origin::kExtracted;
}

util::Json Values(const std::vector<std::optional<int32_t>>& v) {
  util::Json out = util::Json::array();
  for (const auto& x : v) out.push_back(x ? util::Json(*x / 10.0) : util::Json(nullptr));
  return out;
}

// The selected rows, series by series in the order first met, before their origins, corrections
// and order.
struct SeriesRows {
  std::vector<SeriesPoints> series;
  std::vector<std::vector<int64_t>> row_ids;          // beside each series' Time, until the origins are known
  std::vector<std::vector<util::WallTime>> local_at;  // beside Time when corrected: the stored times
};

// Reads the selection's rows with a time from the task's table; absent when the statement failed.
std::optional<SeriesRows> ReadSeriesRows(db::Target target, const TaskDataTable& table, const DataSelection& sel,
                                         bool corrected) {
  // No ORDER BY: a sort of the whole selection costs the database more than sorting each series
  // here, and rows usually arrive in time order already.
  const std::string sql = table.Select("`t_sn`, `t_id`, `t_t`, `t_rh`, `t_time`, `ID`") + sel.where;
  SeriesRows out;
  std::vector<SeriesPoints>& series = out.series;
  std::map<std::pair<std::string, int32_t>, size_t> index;
  size_t last = SIZE_MAX;
  const bool ok = db::Query(target, sql, sel.binds, [&](const db::Row& row) {
    const auto& v = row.values;
    if (v.size() < 6 || !v[4]) return true;
    const auto wall = util::WallTime::ParseSql(*v[4]);
    if (!wall) return true;
    static const std::string kNoSerial;
    const std::string& sn = v[0] ? *v[0] : kNoSerial;
    const int32_t id = v[1] ? static_cast<int32_t>(db::ParseInt64(*v[1])) : 0;
    if (last == SIZE_MAX || series[last].T_id != id || series[last].T_sn != sn) {
      auto [it, fresh] = index.emplace(std::make_pair(sn, id), series.size());
      if (fresh) {
        series.emplace_back();
        series.back().T_sn = sn;
        series.back().T_id = id;
        out.row_ids.emplace_back();
        if (corrected) out.local_at.emplace_back();
      }
      last = it->second;
    }
    SeriesPoints& s = series[last];
    ++s.N;
    s.Time.push_back(wall->ToUnix());
    s.T10.push_back(Tenths(v[2]));
    s.RH10.push_back(Tenths(v[3]));
    out.row_ids[last].push_back(v[5] ? db::ParseInt64(*v[5]) : 0);
    if (corrected) out.local_at[last].push_back(*wall);
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

// Each point's origin (none kept for a series whose points were all extracted); the row IDs go.
void AttachOrigins(SeriesRows& rows, const OriginMap& origins) {
  if (!origins.empty()) {
    for (size_t k = 0; k < rows.series.size(); ++k) {
      SeriesPoints& s = rows.series[k];
      bool any = false;
      s.Org.reserve(rows.row_ids[k].size());
      for (const int64_t id : rows.row_ids[k]) {
        s.Org.push_back(OriginOf(origins, id));
        any = any || s.Org.back() != Origin::kExtracted;
      }
      if (!any) s.Org.clear();
    }
  }
  rows.row_ids.clear();
}

// Each value corrected by the certificate of its logger in force at its stored time; false when
// the certificates could not be read.
bool CorrectValues(db::Target target, SeriesRows& rows) {
  std::vector<std::string> loggers;
  for (const auto& s : rows.series)
    if (std::find(loggers.begin(), loggers.end(), s.T_sn) == loggers.end()) loggers.push_back(s.T_sn);
  const auto certs = TaskCertificates::Read(target, loggers);
  if (!certs) return false;
  for (size_t k = 0; k < rows.series.size(); ++k) {
    SeriesPoints& s = rows.series[k];
    TaskCertificates::Cursor cursor(certs->Of(s.T_sn));
    for (size_t i = 0; i < s.Time.size(); ++i) {
      const TaskCertificates::Stretch* in_force = cursor.At(rows.local_at[k][i]);
      if (!in_force) continue;
      if (s.T10[i]) s.T10[i] = static_cast<int32_t>(CorrectT10(in_force, *s.T10[i]));
      if (s.RH10[i]) s.RH10[i] = static_cast<int32_t>(CorrectRH10(in_force, *s.RH10[i]));
    }
  }
  rows.local_at.clear();
  return true;
}

}  // namespace

void ThinSeries(SeriesPoints& s, int64_t t0, int64_t t1, int width) {
  if (width <= 0 || s.Time.size() <= static_cast<size_t>(2 * width)) return;
  const __int128 span = static_cast<__int128>(t1 - t0) + 1;
  auto column = [&](int64_t t) { return static_cast<int64_t>((static_cast<__int128>(t - t0) * width) / span); };
  // The two times of a column: its start and its middle (whole seconds inside the column).
  auto start_of = [&](int64_t c) { return t0 + static_cast<int64_t>((c * span + width - 1) / width); };
  auto middle_of = [&](int64_t c) { return t0 + static_cast<int64_t>(((2 * c + 1) * span) / (2 * width)); };

  SeriesPoints out;
  out.Time.reserve(static_cast<size_t>(2 * width));
  out.T10.reserve(static_cast<size_t>(2 * width));
  out.RH10.reserve(static_cast<size_t>(2 * width));
  const bool origins = !s.Org.empty();
  // One measure's extremes in a column, the earlier one first.
  struct Extremes {
    size_t lo = SIZE_MAX, hi = SIZE_MAX;
    void See(const std::vector<std::optional<int32_t>>& v, size_t j) {
      if (!v[j]) return;
      if (lo == SIZE_MAX || *v[j] < *v[lo]) lo = j;
      if (hi == SIZE_MAX || *v[j] > *v[hi]) hi = j;
    }
    std::optional<int32_t> First(const std::vector<std::optional<int32_t>>& v) const {
      return lo == SIZE_MAX ? std::nullopt : v[std::min(lo, hi)];
    }
    std::optional<int32_t> Second(const std::vector<std::optional<int32_t>>& v) const {
      return lo == SIZE_MAX ? std::nullopt : v[std::max(lo, hi)];
    }
  };
  size_t i = 0;
  while (i < s.Time.size()) {
    const int64_t col = column(s.Time[i]);
    Extremes t, h;
    size_t j = i;
    for (; j < s.Time.size() && column(s.Time[j]) == col; ++j) {
      t.See(s.T10, j);
      h.See(s.RH10, j);
    }
    const int64_t a = start_of(col), b = middle_of(col);
    const bool two = j - i > 1 && b > a;
    // The readings before the middle second belong to the first point (all of them without a second).
    size_t split = j;
    if (two) split = static_cast<size_t>(std::lower_bound(s.Time.begin() + static_cast<std::ptrdiff_t>(i),
                                                          s.Time.begin() + static_cast<std::ptrdiff_t>(j), b) -
                                         s.Time.begin());
    out.Time.push_back(a);
    out.T10.push_back(t.First(s.T10));
    out.RH10.push_back(h.First(s.RH10));
    if (origins) out.Org.push_back(FirstOrigin(s, i, split));
    if (two) {
      out.Time.push_back(b);
      out.T10.push_back(t.Second(s.T10));
      out.RH10.push_back(h.Second(s.RH10));
      if (origins) out.Org.push_back(FirstOrigin(s, split, j));
    }
    i = j;
  }
  s.Time = std::move(out.Time);
  s.T10 = std::move(out.T10);
  s.RH10 = std::move(out.RH10);
  s.Org = std::move(out.Org);
}

std::optional<std::vector<SeriesPoints>> Read_TaskData_Series(db::Pool& pool, const std::string& T_task_id,
                                                              const std::vector<std::string>& sns,
                                                              const std::string& Time_start,
                                                              const std::string& Time_end, int width,
                                                              bool corrected) {
  const auto table = TaskDataTable::For(T_task_id);
  if (!table) return std::nullopt;

  const DataSelection sel = SelectTaskData(sns, Time_start, Time_end, "`t_time` IS NOT NULL");
  auto read = ReadSeriesRows(pool, *table, sel, corrected);
  if (!read) {
    logs::Println("Read_TaskData_Series: series of", T_task_id, "could not be read");
    return std::nullopt;
  }
  // Read after the rows: a row's entry is written after the row, so every row read whose entry
  // exists by now shows its origin.
  const auto origins = Read_TaskData_Origins(pool, T_task_id);
  if (!origins) return std::nullopt;
  AttachOrigins(*read, *origins);
  if (corrected && !CorrectValues(pool, *read)) return std::nullopt;

  std::vector<SeriesPoints>& series = read->series;
  for (auto& s : series) SortByTime(s);
  std::stable_sort(series.begin(), series.end(), [&](const SeriesPoints& a, const SeriesPoints& b) {
    const size_t ra = sel.Rank(a.T_sn), rb = sel.Rank(b.T_sn);
    if (ra != rb) return ra < rb;
    if (a.T_id != b.T_id) return a.T_id < b.T_id;
    return a.T_sn < b.T_sn;
  });
  if (width > 0) {
    // One time span for all series, so that their columns line up on the chart.
    int64_t t0 = INT64_MAX, t1 = INT64_MIN;
    for (const auto& s : series) {
      if (s.Time.empty()) continue;
      t0 = std::min(t0, s.Time.front());
      t1 = std::max(t1, s.Time.back());
    }
    for (auto& s : series) ThinSeries(s, t0, t1, width);
  }
  return std::move(series);
}

util::Json SeriesJson(const std::vector<SeriesPoints>& series) {
  util::Json list = util::Json::array();
  for (const auto& s : series) {
    util::Json j = util::Json::object();
    j["T_sn"] = s.T_sn;
    j["T_id"] = s.T_id;
    j["N"] = s.N;
    j["Time"] = s.Time;
    j["T_t"] = Values(s.T10);
    j["T_rh"] = Values(s.RH10);
    util::Json origin = util::Json::array();
    for (size_t k = 0; k < s.Org.size(); ++k)
      if (s.Org[k] != Origin::kExtracted) origin.push_back(util::Json::array({k, OriginName(s.Org[k])}));
    j["Origin"] = std::move(origin);
    list.push_back(std::move(j));
  }
  util::Json out = util::Json::object();
  out["Series"] = std::move(list);
  return out;
}

}  // namespace task

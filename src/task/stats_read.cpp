// The statistics of a task's table: one statement streamed through the accumulator.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "db/mysql.h"
#include "logs/println.h"
#include "task/origin.h"
#include "task/selection.h"
#include "task/stats.h"
#include "task/stats_rows.h"
#include "task/task_data_model.h"
#include "task/task_table.h"
#include "util/time.h"
#include "util/wall_time.h"

namespace task {
namespace {

// A stored reading (one decimal) in tenths.
int64_t Tenths(const std::string& text) {
  double v = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  (void)p;
  if (ec != std::errc()) return 0;
  return std::llround(v * 10);
}

}  // namespace


void StatsRows::Add(const std::optional<std::string>& T_sn, std::optional<int64_t> T_id, std::optional<int64_t> t10,
                    std::optional<int64_t> h10, std::optional<util::WallTime> at, int64_t id, Origin origin) {
  static const std::string kNoSerial;
  const std::string& sn = T_sn ? *T_sn : kNoSerial;
  const int32_t tid = T_id ? static_cast<int32_t>(*T_id) : 0;
  if (last_ == SIZE_MAX || series_[last_].T_id != tid || series_[last_].T_sn != sn) {
    auto [it, fresh] = index_.emplace(std::make_pair(sn, tid), series_.size());
    if (fresh) series_.push_back(Rows{sn, tid, {}, true});
    last_ = it->second;
  }
  Rows& r = series_[last_];
  Compact c;
  c.at = at ? at->Seconds() : INT64_MIN;
  c.id = id;
  if (t10) {
    c.t10 = static_cast<int32_t>(*t10);
    c.has_t = true;
  }
  if (h10) {
    c.h10 = static_cast<int32_t>(*h10);
    c.has_h = true;
  }
  c.origin = origin;
  if (!r.rows.empty()) {
    const Compact& p = r.rows.back();
    if (c.at < p.at || (c.at == p.at && c.id < p.id)) r.sorted = false;
  }
  r.rows.push_back(c);
}

std::optional<StatsResult> StatsRows::Finish(db::Target target, const std::string& T_task_id, const DataSelection& sel,
                                             const std::string& Time_end, const TaskProtocol& protocol,
                                             const StatsRowFn& on_row) {
  // The certificates of the loggers read: the calibration state always, the corrections with
  // Corrected=1.
  std::vector<std::string> loggers;
  for (const Rows& r : series_)
    if (std::find(loggers.begin(), loggers.end(), r.T_sn) == loggers.end()) loggers.push_back(r.T_sn);
  auto certs = TaskCertificates::Read(target, loggers);
  if (!certs) {
    logs::Println("Read_TaskData_Stats: certificates for", T_task_id, "could not be read");
    return std::nullopt;
  }
  const bool corrected = protocol.CorrectedOrDefault();

  std::optional<util::WallTime> window_end;
  if (util::UsableTimeBound(Time_end)) window_end = util::WallTime::Parse(Time_end);
  StatsAccumulator acc(LimitsOf(protocol), OptionsOf(protocol), window_end);
  // Series by member number, as the table would order them.
  std::stable_sort(series_.begin(), series_.end(), [](const Rows& a, const Rows& b) { return a.T_id < b.T_id; });
  for (Rows& r : series_) {
    if (!r.sorted)
      std::sort(r.rows.begin(), r.rows.end(),
                [](const Compact& a, const Compact& b) { return a.at != b.at ? a.at < b.at : a.id < b.id; });
    // The series is in time order: the certificate in force moves forward with it.
    TaskCertificates::Cursor cursor(corrected ? certs->Of(r.T_sn) : nullptr);
    for (const Compact& c : r.rows) {
      StatsRow x{r.T_sn, r.T_id, std::nullopt, std::nullopt, std::nullopt, c.origin};
      int64_t t10 = c.t10, h10 = c.h10;
      if (c.at != INT64_MIN) {
        x.at = util::WallTime::FromSeconds(c.at);
        if (const TaskCertificates::Stretch* in_force = cursor.At(*x.at)) {
          if (c.has_t) t10 = CorrectT10(in_force, t10);
          if (c.has_h) h10 = CorrectRH10(in_force, h10);
        }
      }
      if (c.has_t) x.t10 = t10;
      if (c.has_h) x.h10 = h10;
      if (on_row && x.at) on_row(r.T_sn, r.T_id, *x.at, t10, h10);
      acc.Add(x);
    }
    std::vector<Compact>().swap(r.rows);
  }

  // Series order: the serial numbers as asked (the table compares them without regard to case),
  // each by member number; all series by member number, then serial number.
  StatsResult out = acc.Finish([&](const SeriesStats& a, const SeriesStats& b) {
    const size_t ra = sel.Rank(a.T_sn), rb = sel.Rank(b.T_sn);
    if (ra != rb) return ra < rb;
    if (a.T_id != b.T_id) return a.T_id < b.T_id;
    return a.T_sn < b.T_sn;
  });
  for (SeriesStats& s : out.Series) {
    const auto first = s.Time_start.empty() ? std::nullopt : util::WallTime::Parse(s.Time_start);
    const auto last = s.Time_end.empty() ? std::nullopt : util::WallTime::Parse(s.Time_end);
    s.Cal = certs->Calibration(s.T_sn, first, last);
  }
  out.protocol = protocol;
  Judge(out);
  return out;
}

std::optional<StatsResult> Read_TaskData_Stats(db::Target target, const std::string& T_task_id,
                                               const std::vector<std::string>& sns, const std::string& Time_start,
                                               const std::string& Time_end, const TaskProtocol& protocol,
                                               const StatsRowFn& on_row) {
  const auto table = TaskDataTable::For(T_task_id);
  if (!table) return std::nullopt;
  const auto origins = table->ReadOrigins(target);
  if (!origins) {
    logs::Println("Read_TaskData_Stats: origins of", T_task_id, "could not be read");
    return std::nullopt;
  }

  const DataSelection sel = SelectTaskData(sns, Time_start, Time_end);
  // The rows come in the table's own order (a sort of the whole selection in the database costs
  // twice the plain aggregate's time; see bench/stats_bench.cpp); StatsRows puts each series in
  // time order, which an extracted series already is.
  const std::string sql = table->Select("`t_sn`, `t_id`, `t_t`, `t_rh`, `t_time`, `ID`") + sel.where;
  StatsRows rows;
  const bool ok = db::Query(target, sql, sel.binds, [&](const db::Row& row) {
    const auto& v = row.values;
    if (v.size() < 6) return false;
    const int64_t id = v[5] ? db::ParseInt64(*v[5]) : 0;
    rows.Add(v[0], v[1] ? std::optional<int64_t>(db::ParseInt64(*v[1])) : std::nullopt,
             v[2] ? std::optional<int64_t>(Tenths(*v[2])) : std::nullopt,
             v[3] ? std::optional<int64_t>(Tenths(*v[3])) : std::nullopt,
             v[4] ? util::WallTime::ParseSql(*v[4]) : std::nullopt, id,
             origins->empty() ? Origin::kExtracted : OriginOf(*origins, id));
    return true;
  });
  if (!ok) {
    logs::Println("Read_TaskData_Stats: statistics of", T_task_id, "could not be read");
    return std::nullopt;
  }
  return rows.Finish(target, T_task_id, sel, Time_end, protocol, on_row);
}

}  // namespace task

// The statistics of a task's table: one statement streamed through the accumulator.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "db/mysql.h"
#include "logs/println.h"
#include "task/origin.h"
#include "task/selection.h"
#include "task/stats.h"
#include "task/task_data_model.h"
#include "util/time.h"

namespace task {
namespace {

// TO_SECONDS('1970-01-01 00:00:00').
constexpr int64_t kToSecondsEpoch = 62167219200;

// A stored reading (one decimal) in tenths.
int64_t Tenths(const std::string& text) {
  double v = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  (void)p;
  if (ec != std::errc()) return 0;
  return std::llround(v * 10);
}

}  // namespace

std::optional<StatsResult> Read_TaskData_Stats(core::Context& ctx, const std::string& T_task_id,
                                               const std::vector<std::string>& sns, const std::string& Time_start,
                                               const std::string& Time_end, const TaskProtocol& protocol,
                                               const StatsRowFn& on_row) {
  const auto table = TaskDataTableName(T_task_id);
  if (!table) return std::nullopt;
  const auto origins = Read_TaskData_Origins(ctx, T_task_id);
  if (!origins) {
    logs::Println("Read_TaskData_Stats: origins of", T_task_id, "could not be read");
    return std::nullopt;
  }

  const DataSelection sel = SelectTaskData(sns, Time_start, Time_end);
  // One pass over the selected rows, in time order per member number (a short sort key; series
  // that share a member number interleave and the accumulator tells them apart): the seconds
  // outside, the runs, the moments, the event and the continuity walk all need each series' rows
  // in time order.
  const std::string sql = "SELECT `t_sn`, `t_id`, `t_t`, `t_rh`, TO_SECONDS(`t_time`), `ID` FROM `" + *table + "`" +
                          sel.where + " ORDER BY `t_id`, `t_time`, `ID`";

  std::optional<int64_t> window_end;
  if (util::UsableTimeBound(Time_end)) window_end = ToSecondsOfText(Time_end);
  StatsAccumulator acc(LimitsOf(protocol), OptionsOf(protocol), window_end);
  static const std::string kNoSerial;
  const bool ok = db::Query(ctx.db(), sql, sel.binds, [&](const db::Row& row) {
    const auto& v = row.values;
    if (v.size() < 6) return false;
    StatsRow r{v[0] ? *v[0] : kNoSerial, 0, std::nullopt, std::nullopt, std::nullopt, Origin::kExtracted};
    r.T_id = v[1] ? static_cast<int32_t>(db::ParseInt64(*v[1])) : 0;
    if (v[2]) r.t10 = Tenths(*v[2]);
    if (v[3]) r.h10 = Tenths(*v[3]);
    if (v[4]) r.at = db::ParseInt64(*v[4]);
    if (!origins->empty() && v[5]) r.origin = OriginOf(*origins, db::ParseInt64(*v[5]));
    if (on_row && r.at) on_row(r.T_sn, r.T_id, *r.at, r.t10.value_or(0), r.h10.value_or(0));
    acc.Add(r);
    return true;
  });
  if (!ok) {
    logs::Println("Read_TaskData_Stats: statistics of", T_task_id, "could not be read");
    return std::nullopt;
  }

  // Series order: the serial numbers as asked (the table compares them without regard to case),
  // each by member number; all series by member number, then serial number.
  StatsResult out = acc.Finish([&](const SeriesStats& a, const SeriesStats& b) {
    const size_t ra = sel.Rank(a.T_sn), rb = sel.Rank(b.T_sn);
    if (ra != rb) return ra < rb;
    if (a.T_id != b.T_id) return a.T_id < b.T_id;
    return a.T_sn < b.T_sn;
  });
  out.protocol = protocol;
  Judge(out);
  return out;
}

}  // namespace task

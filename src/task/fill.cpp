#include "task/fill.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "db/mysql.h"
#include "db/named_lock.h"
#include "db/table.h"
#include "logs/println.h"
#include "task/extract.h"
#include "task/origin.h"
#include "task/stats.h"
#include "task/task_data_model.h"
#include "task/task_table.h"
#include "util/json.h"

namespace task {
namespace {

// 0001-01-01 00:00:00: the time the check gives a row without a readable time.
constexpr util::WallTime kYearOne = util::WallTime::FromSeconds(-62135596800);

// Rows per INSERT statement (5 binds each, well below the 65535 placeholders of a statement).
constexpr size_t kInsertChunk = 1000;

util::WallTime MinuteOf(const FillPoint& p) {
  if (!p.secs) return kYearOne;
  return p.secs->Floor(60);
}

std::string TenthsText(int64_t v10) {
  const bool neg = v10 < 0;
  const int64_t a = neg ? -v10 : v10;
  return (neg ? "-" : "") + std::to_string(a / 10) + "." + std::to_string(a % 10);
}

// "YYYY-MM-DD HH:MM:SS" of a time, for binding as a DATETIME.
std::string SqlTime(util::WallTime t) { return t.SqlText(); }

struct Series {
  SeriesFill out;
  std::vector<FillPoint> points;
};

// A row to add and the series it goes to.
using PlannedRow = std::pair<const Series*, FillRow>;

// The IDs of the rows this fill inserted, read back inside its transaction. IDs grow, but need
// not be consecutive (a cluster's auto_increment_increment, interleaved allocation), so they are
// not computed from the first one: every row at or above the first insert ID that the snapshot
// shows is one of this transaction's, as a row committed before the snapshot got a lower ID and
// one committed after it is not visible. Each is checked against the planned rows by member
// number and time, and their number must match: otherwise absent (the fill is rolled back
// rather than label a row it did not add).
std::optional<std::vector<int64_t>> InsertedIds(db::Conn& conn, const TaskDataTable& table, int64_t first_id,
                                                const std::vector<PlannedRow>& rows) {
  std::map<std::pair<int64_t, int64_t>, int64_t> planned;  // (t_id, wall-clock seconds) -> rows planned
  for (const auto& [s, r] : rows) ++planned[{s->out.T_id, r.secs.Seconds()}];
  std::vector<int64_t> ids;
  ids.reserve(rows.size());
  bool matched = true;
  const bool read = db::Query(conn, table.Select("`ID`, `t_id`, `t_time`") + " WHERE `ID` >= ?",
                              {first_id}, [&](const db::Row& row) {
                                const auto& v = row.values;
                                if (v.size() < 3 || !v[0] || !v[1] || !v[2]) return matched = false;
                                const auto at = util::WallTime::ParseSql(*v[2]);
                                if (!at) return matched = false;
                                const auto it = planned.find({db::ParseInt64(*v[1]), at->Seconds()});
                                if (it == planned.end() || it->second == 0) return matched = false;
                                --it->second;
                                ids.push_back(db::ParseInt64(*v[0]));
                                return true;
                              });
  if (!read || !matched || ids.size() != rows.size()) return std::nullopt;
  return ids;
}

// Every series of the selection (T_sn, or all when empty) with its readings in time order, read
// in one ordered pass on the fill's connection; by member number, then serial number. Absent when
// the statement failed.
std::optional<std::vector<Series>> ReadFillSeries(db::Conn& conn, const TaskDataTable& table, const std::string& T_sn) {
  std::string sql = table.Select(
      "`t_sn`, `t_id`, `t_time`, CAST(ROUND(`t_t` * 10) AS SIGNED), CAST(ROUND(`t_rh` * 10) AS SIGNED)");
  std::vector<db::Value> binds;
  if (!T_sn.empty()) {
    sql += " WHERE `t_sn` = ?";
    binds.emplace_back(T_sn);
  }
  // Ordered by member number and time only (a short sort key): series sharing a member number
  // interleave and are told apart here.
  sql += " ORDER BY `t_id`, `t_time`, `ID`";

  std::map<std::pair<int32_t, std::string>, Series> by_key;
  Series* last = nullptr;
  const bool read = db::Query(
      conn, sql, binds,
      [&](const db::Row& row) {
        const auto& v = row.values;
        if (v.size() < 5) return false;
        static const std::string kNoSerial;
        const std::string& sn = v[0] ? *v[0] : kNoSerial;
        const int32_t id = v[1] ? static_cast<int32_t>(db::ParseInt64(*v[1])) : 0;
        if (!last || last->out.T_sn != sn || last->out.T_id != id) {
          auto [it, fresh] = by_key.try_emplace(std::make_pair(id, sn));
          if (fresh) it->second.out = SeriesFill{sn, id, 0, {}};
          last = &it->second;
        }
        FillPoint p;
        if (v[2]) p.secs = util::WallTime::ParseSql(*v[2]);
        if (v[3]) p.t10 = db::ParseInt64(*v[3]);
        if (v[4]) p.h10 = db::ParseInt64(*v[4]);
        last->points.push_back(p);
        return true;
      });
  if (!read) return std::nullopt;
  std::vector<Series> series;
  series.reserve(by_key.size());
  for (auto& [key, s] : by_key) series.push_back(std::move(s));
  return series;
}

// Plans every series (its readings are let go), noting what it adds and leaves; the rows to add,
// series by series.
std::vector<PlannedRow> PlanSeries(std::vector<Series>& series) {
  std::vector<PlannedRow> rows;
  for (auto& s : series) {
    FillPlan plan = PlanFill(s.points);
    s.points.clear();
    s.points.shrink_to_fit();
    s.out.Added = static_cast<int64_t>(plan.rows.size());
    s.out.Left = std::move(plan.left);
    for (const auto& r : plan.rows) rows.emplace_back(&s, r);
  }
  return rows;
}

// Inserts the rows in chunks; the ID of the first row inserted (0 without rows), absent when a
// statement failed.
std::optional<int64_t> InsertRows(db::Conn& conn, const TaskDataTable& table, const std::vector<PlannedRow>& rows) {
  const std::string insert_head = table.InsertInto("`t_sn`, `t_id`, `t_t`, `t_rh`, `t_time`");
  int64_t first_id = 0;
  for (size_t at = 0; at < rows.size(); at += kInsertChunk) {
    const size_t end = std::min(rows.size(), at + kInsertChunk);
    std::string insert = insert_head;
    std::vector<db::Value> values;
    values.reserve((end - at) * 5);
    for (size_t i = at; i < end; ++i) {
      insert += i == at ? "(?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?)";
      const auto& [s, r] = rows[i];
      values.emplace_back(s->out.T_sn);
      values.emplace_back(int64_t{s->out.T_id});
      values.emplace_back(TenthsText(r.t10));
      values.emplace_back(TenthsText(r.h10));
      values.emplace_back(SqlTime(r.secs));
    }
    const auto inserted = db::Exec(conn, insert, values);
    if (!inserted) return std::nullopt;
    if (at == 0) first_id = inserted->insert_id;  // the ID of the statement's first row
  }
  return first_id;
}

// The IDs of the rows added (not empty), recorded as filled; absent (logged) when they could not
// be read back or their origins not written.
std::optional<std::vector<int64_t>> RecordFilled(db::Conn& conn, const TaskDataTable& table, int64_t first_id, const std::vector<PlannedRow>& rows) {
  const auto ids = InsertedIds(conn, table, first_id, rows);
  if (!ids) {
    logs::Println("Fill_TaskData: IDs of the rows added to", table.name(), "not read back; nothing added");
    return std::nullopt;
  }
  if (!table.SetOrigins(conn, *ids, Origin::kFilled)) {
    logs::Println("Fill_TaskData: origins of the rows added to", table.name(), "not written; nothing added");
    return std::nullopt;
  }
  return ids;
}

}  // namespace

int64_t Interpolate(int64_t a, int64_t c, int64_t k, int64_t n) {
  __int128 num = static_cast<__int128>(a) * (n - k) + static_cast<__int128>(c) * k;
  const bool neg = num < 0;
  if (neg) num = -num;
  const __int128 q = (2 * num + n) / (2 * static_cast<__int128>(n));
  return static_cast<int64_t>(neg ? -q : q);
}

FillPlan PlanFill(const std::vector<FillPoint>& points) {
  FillPlan plan;
  if (points.size() <= 2) return plan;
  const int64_t b = MinuteOf(points[1]) - MinuteOf(points[0]);
  const bool usable = b >= kFillMinInterval && b <= kFillMaxGap;
  for (size_t i = 2; i < points.size(); ++i) {
    const FillPoint& prev = points[i - 1];
    const FillPoint& next = points[i];
    const int64_t g = MinuteOf(next) - MinuteOf(prev);
    if (g <= b) continue;  // regular, or shorter: not a gap
    const std::string start = prev.secs ? prev.secs->ListText() : "";
    if (!usable || g > kFillMaxGap || g % b != 0 || !prev.secs) {
      plan.left.push_back(FillGap{start, g});
      continue;
    }
    const int64_t steps = g / b;
    for (int64_t k = 1; k < steps; ++k)
      plan.rows.push_back(
          FillRow{*prev.secs + k * b, Interpolate(prev.t10, next.t10, k, steps), Interpolate(prev.h10, next.h10, k, steps)});
  }
  return plan;
}

util::Json FillJson(const std::vector<SeriesFill>& series) {
  util::Json arr = util::Json::array();
  for (const auto& s : series) {
    util::Json left = util::Json::array();
    for (const auto& g : s.Left) left.push_back(util::Json{{"Time_start", g.Time_start}, {"Gap", g.Gap}});
    util::Json j = util::Json::object();
    j["T_sn"] = s.T_sn;
    j["T_id"] = s.T_id;
    j["Added"] = s.Added;
    j["Left"] = std::move(left);
    arr.push_back(std::move(j));
  }
  return arr;
}

FillResult Fill_TaskData(db::Pool& pool, const TaskLocks& locks, const std::string& T_task_id, const std::string& T_sn,
                         int lock_wait_seconds) {
  FillResult result;
  if (!TaskDataTable::ValidId(T_task_id)) return result;
  // The extraction's lock of the task's table: fills and extractions exclude each other across
  // every server process sharing the database.
  db::NamedLock lock(locks.locks, pool.Acquire(), ExtractLockName(locks.database, T_task_id),
                     std::chrono::seconds(lock_wait_seconds));
  if (!lock.held()) {
    if (lock.state() == db::NamedLock::State::Busy) {
      logs::Println("Fill_TaskData: task", T_task_id, "is locked by an extraction or a fill");
      result.outcome = FillOutcome::Busy;
    }
    return result;
  }
  // Then the change lock (task/extract.h), on whose connection the fill runs.
  db::NamedLock change(locks.locks, pool.Acquire(), ChangeLockName(locks.database, T_task_id),
                       std::chrono::seconds(kChangeLockWaitSeconds));
  if (!change.held()) {
    if (change.state() == db::NamedLock::State::Busy) result.outcome = FillOutcome::Busy;
    return result;
  }
  return Fill_TaskData(change, T_task_id, T_sn);
}

FillResult Fill_TaskData(db::NamedLock& lock, const std::string& T_task_id, const std::string& T_sn,
                         const FillCommitHook& before_commit) {
  FillResult result;
  const auto table = TaskDataTable::For(T_task_id);
  if (!table || !lock.held()) return result;
  db::Conn& conn = lock.conn();

  // Ended (committed, or rolled back when left without a commit) before the lock's release, which
  // then runs in autocommit mode too.
  db::Transaction tx(conn);
  if (!tx.ok()) {
    logs::Println("Fill_TaskData: no transaction:", tx.error());
    return result;
  }
  // One snapshot for the whole run (whatever the server's default): the read-back of the new rows'
  // IDs below then sees the rows of this transaction and none that another connection adds.
  if (!db::Exec(conn, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ", {})) {
    logs::Println("Fill_TaskData: isolation level not set for", T_task_id);
    return result;
  }

  auto series = ReadFillSeries(conn, *table, T_sn);
  if (!series) {
    logs::Println("Fill_TaskData: series of", T_task_id, "could not be read");
    return result;
  }
  const std::vector<PlannedRow> rows = PlanSeries(*series);
  const auto first_id = InsertRows(conn, *table, rows);
  if (!first_id) {
    logs::Println("Fill_TaskData: insert into", table->name(), "failed; nothing added");
    return result;
  }
  std::vector<int64_t> inserted_ids;
  if (!rows.empty()) {
    const auto ids = RecordFilled(conn, *table, *first_id, rows);
    if (!ids) return result;
    inserted_ids = *ids;
  }
  if (before_commit && !before_commit(conn, inserted_ids)) {
    logs::Println("Fill_TaskData: the fill of", table->name(), "was not recorded; nothing added");
    return result;
  }
  if (!tx.Commit()) {
    logs::Println("Fill_TaskData: commit failed:", tx.error());
    return result;
  }

  result.outcome = FillOutcome::Done;
  result.added = static_cast<int64_t>(rows.size());
  for (auto& s : *series) result.series.push_back(std::move(s.out));
  return result;
}

}  // namespace task

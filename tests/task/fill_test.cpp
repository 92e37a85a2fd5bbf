// Gap filling: the plan of one series (pure), and the route checked row by row, with the check's
// verdict afterwards, a second run, the series filter, the operation log and the lock.
#include <tuple>

#include "db/mysql.h"
#include "task/extract.h"
#include "task/fill.h"
#include "task_fixture.h"
#include "util/json.h"
#include "util/wall_time.h"

namespace tasktest {
namespace {

using Json = util::Json;

// (t_sn, t_id, temperature×10, humidity×10, time) of the rows with ID above `after`, by member
// number and time.
using Stored = std::tuple<std::string, int, int, int, std::string>;
std::vector<Stored> RowsAfter(const std::string& task_id, int64_t after) {
  std::vector<Stored> out;
  db::Query(Srv().ctx().db(),
            "SELECT t_sn, t_id, ROUND(t_t * 10), ROUND(t_rh * 10), DATE_FORMAT(t_time, '%Y-%m-%d %H:%i:%s') FROM "
            "`Z_TaskData_" + task_id + "` WHERE ID > ? ORDER BY t_id, t_time",
            {after}, [&](const db::Row& r) {
              out.emplace_back(*r.values[0], std::stoi(*r.values[1]), std::stoi(*r.values[2]),
                               std::stoi(*r.values[3]), *r.values[4]);
              return true;
            });
  return out;
}

int64_t MaxId(const std::string& task_id) {
  return db::QueryInt(Srv().ctx().db(), "SELECT IFNULL(MAX(ID), 0) FROM `Z_TaskData_" + task_id + "`", {})
      .value_or(-1);
}

class FillTest : public TaskTest {
 protected:
  // A1 (b 300): a 900 s gap (filled), a 420 s gap (not a multiple), a shorter interval and a
  //   3600 s gap (over 30 minutes).
  // B2 (b 600): a 1200 s and a 1800 s gap, both filled; negative temperatures.
  // C3: first interval 2400 s (abnormal): its gap is reported, not filled.
  // D4: two readings, nothing to fill.
  // E5 (b 60): times with seconds, one 120 s gap.
  std::string Fixture() {
    const std::string id = NewTask("补数任务");
    for (const auto& [sn, mid, t, rh, time] : std::vector<std::tuple<const char*, int, double, double, const char*>>{
             {"A1", 1, 10.0, 50.0, "2022-03-05 08:00:00"}, {"A1", 1, 10.5, 50.0, "2022-03-05 08:05:00"},
             {"A1", 1, 12.0, 56.0, "2022-03-05 08:20:00"}, {"A1", 1, 12.0, 56.0, "2022-03-05 08:25:00"},
             {"A1", 1, 12.7, 56.0, "2022-03-05 08:32:00"}, {"A1", 1, 12.7, 56.0, "2022-03-05 08:34:00"},
             {"A1", 1, 13.0, 57.0, "2022-03-05 09:34:00"},
             {"B2", 2, -1.0, 40.0, "2022-03-05 08:00:00"}, {"B2", 2, -0.9, 40.0, "2022-03-05 08:10:00"},
             {"B2", 2, -1.2, 41.1, "2022-03-05 08:30:00"}, {"B2", 2, -0.6, 39.9, "2022-03-05 09:00:00"},
             {"C3", 3, 5.0, 50.0, "2022-03-05 08:00:00"}, {"C3", 3, 5.0, 50.0, "2022-03-05 08:40:00"},
             {"C3", 3, 5.0, 50.0, "2022-03-05 10:00:00"}, {"C3", 3, 5.0, 50.0, "2022-03-05 10:40:00"},
             {"D4", 4, 5.0, 50.0, "2022-03-05 08:00:00"}, {"D4", 4, 5.0, 50.0, "2022-03-05 08:30:00"},
             {"E5", 5, 1.0, 10.0, "2022-03-05 08:00:30"}, {"E5", 5, 1.0, 10.0, "2022-03-05 08:01:30"},
             {"E5", 5, 2.0, 10.1, "2022-03-05 08:03:30"},
         })
      AddRow(id, sn, mid, t, rh, time);
    return id;
  }
};

Json Entry(const char* sn, int id, int added, Json left = Json::array()) {
  return Json{{"T_sn", sn}, {"T_id", id}, {"Added", added}, {"Left", std::move(left)}};
}
Json Gap(const char* start, int g) { return Json{{"Time_start", start}, {"Gap", g}}; }

TEST_F(FillTest, FillsRowByRowAndReportsTheRest) {
  const std::string id = Fixture();
  const int64_t before = MaxId(id);
  const auto r = Admin("/TaskData/Fill", {{"T_task_id", id}});
  const Json a1_left = Json::array({Gap("2022-3-05 08:25:00", 420), Gap("2022-3-05 08:34:00", 3600)});
  const Json c3_left = Json::array({Gap("2022-3-05 08:40:00", 4800)});
  const Json want_data = Json::array(
      {Entry("A1", 1, 2, a1_left), Entry("B2", 2, 3), Entry("C3", 3, 0, c3_left), Entry("D4", 4, 0), Entry("E5", 5, 1)});
  EXPECT_EQ(r, (Json{{"Code", 200}, {"Msg", "ok!"}, {"Data", want_data}})) << r.dump(1);

  // Interpolated between the readings around each gap, rounded to 0.1 with halves away from
  // zero (-1.05 -> -1.1, 40.55 -> 40.6, 10.05 -> 10.1).
  const std::vector<Stored> want = {
      {"A1", 1, 110, 520, "2022-03-05 08:10:00"}, {"A1", 1, 115, 540, "2022-03-05 08:15:00"},
      {"B2", 2, -11, 406, "2022-03-05 08:20:00"}, {"B2", 2, -10, 407, "2022-03-05 08:40:00"},
      {"B2", 2, -8, 403, "2022-03-05 08:50:00"},  {"E5", 5, 15, 101, "2022-03-05 08:02:30"},
  };
  EXPECT_EQ(RowsAfter(id, before), want);

  // A second run adds nothing and reports the same gaps.
  EXPECT_EQ(Admin("/TaskData/Fill", {{"T_task_id", id}})["Data"],
            Json::array({Entry("A1", 1, 0, a1_left), Entry("B2", 2, 0), Entry("C3", 3, 0, c3_left), Entry("D4", 4, 0),
                         Entry("E5", 5, 0)}));
  EXPECT_EQ(MaxId(id), before + 6);

  // The check: continuous where every gap was filled; A1 now stops at its 420 s gap.
  const auto check = Admin("/TaskData/Check", {{"T_task_id", id}});
  ASSERT_EQ(check["Data"].size(), 5u) << check.dump();
  const std::vector<int> results = {201, 200, 202, 202, 200};
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(check["Data"][i].dump());
    EXPECT_EQ(check["Data"][i]["Result"], results[i]);
  }
  EXPECT_EQ(check["Data"][0]["Result_Time_defect"], 420);

  // One operation-log row per call: task id and rows added.
  const auto logs = LogRows("任务数据");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].Logs_Title, "补充数据补数任务");
  EXPECT_EQ(logs[0].Logs_Txt, id + "|6");
  EXPECT_EQ(logs[0].Logs_uuid, kAdminUuid);
  EXPECT_EQ(logs[1].Logs_Txt, id + "|0");
}

TEST_F(FillTest, OneSeriesBySerialNumber) {
  const std::string id = Fixture();
  const int64_t before = MaxId(id);
  EXPECT_EQ(Admin("/TaskData/Fill", {{"T_task_id", id}, {"T_sn", "B2"}})["Data"], Json::array({Entry("B2", 2, 3)}));
  EXPECT_EQ(RowsAfter(id, before).size(), 3u);
  // A serial number that is only part of another one selects nothing.
  EXPECT_EQ(Admin("/TaskData/Fill", {{"T_task_id", id}, {"T_sn", "B"}})["Data"], Json::array());
}

TEST_F(FillTest, Refusals) {
  const std::string id = Fixture();
  EXPECT_EQ(Admin("/TaskData/Fill", {{"T_task_id", "nosuchtask01"}}),
            (Json{{"Code", 201}, {"Msg", "T_task_id 错误!"}, {"Data", nullptr}}));
  EXPECT_EQ(AsUser("/TaskData/Fill", {{"T_task_id", id}})["Code"], 302);

  // While an extraction holds the task's lock the fill gives up at once without a row, and the
  // route answers busy.
  const int64_t before = MaxId(id);
  {
    db::NamedLock other(*ctx().locks, ctx().db().Acquire(), task::ExtractLockName(ctx().config.MysqlServer_Database, id));
    ASSERT_TRUE(other.held());
    const auto busy = task::Fill_TaskData(ctx().db(), task::TaskLocks{*ctx().locks, ctx().config.MysqlServer_Database}, id, "");
    EXPECT_EQ(busy.outcome, task::FillOutcome::Busy);
    EXPECT_EQ(Admin("/TaskData/Fill", {{"T_task_id", id}}),
              (Json{{"Code", 202}, {"Msg", "数据提取中,请稍后重试!"}, {"Data", nullptr}}));
    EXPECT_EQ(MaxId(id), before);
  }
  EXPECT_EQ(task::Fill_TaskData(ctx().db(), task::TaskLocks{*ctx().locks, ctx().config.MysqlServer_Database}, id, "").outcome, task::FillOutcome::Done);
  EXPECT_EQ(MaxId(id), before + 6);
}

TEST(PlanFill, GapsAndInterpolation) {
  // Minutes from 2022-03-05 08:00.
  const util::WallTime base = *util::WallTime::Parse("2022-03-05 08:00");
  auto pt = [&](int64_t minutes, int64_t t10, int64_t h10 = 0) { return task::FillPoint{base + minutes * 60, t10, h10}; };
  struct Case {
    const char* name;
    std::vector<task::FillPoint> points;
    size_t rows;
    std::vector<int64_t> left;  // gaps reported
  };
  const std::vector<Case> cases = {
      {"regular", {pt(0, 0), pt(5, 0), pt(10, 0)}, 0, {}},
      {"two readings", {pt(0, 0), pt(30, 0)}, 0, {}},
      {"gap of exactly 1800", {pt(0, 0), pt(5, 0), pt(35, 0)}, 5, {}},
      {"gap of 1860", {pt(0, 0), pt(1, 0), pt(32, 0)}, 0, {1860}},
      {"first interval 60", {pt(0, 0), pt(1, 0), pt(3, 0)}, 1, {}},
      {"first interval 1800", {pt(0, 0), pt(30, 0), pt(90, 0)}, 0, {3600}},
      {"first interval 0", {pt(0, 0), pt(0, 0), pt(5, 0)}, 0, {300}},
      {"first interval 1860", {pt(0, 0), pt(31, 0), pt(93, 0)}, 0, {3720}},
      {"not a multiple", {pt(0, 0), pt(10, 0), pt(25, 0)}, 0, {900}},
      {"shorter is no gap", {pt(0, 0), pt(10, 0), pt(15, 0), pt(35, 0)}, 1, {}},
      {"no time first", {task::FillPoint{std::nullopt, 0, 0}, pt(0, 0), pt(10, 0), pt(30, 0)}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = task::PlanFill(c.points);
    EXPECT_EQ(plan.rows.size(), c.rows);
    std::vector<int64_t> left;
    for (const auto& g : plan.left) left.push_back(g.Gap);
    EXPECT_EQ(left, c.left);
  }
  // New readings fall at t+b, t+2b, ... to the second.
  const auto plan = task::PlanFill({pt(0, 0), pt(5, 0), pt(20, 30, -30)});
  ASSERT_EQ(plan.rows.size(), 2u);
  EXPECT_EQ(plan.rows[0].secs, base + 10 * 60);
  EXPECT_EQ(plan.rows[1].secs, base + 15 * 60);
  EXPECT_EQ(plan.rows[0].t10, 10);
  EXPECT_EQ(plan.rows[1].h10, -20);

  struct Step {
    int64_t a, c, k, n, want;
  };
  for (const auto& s : std::vector<Step>{{0, 1, 1, 2, 1}, {0, -1, 1, 2, -1}, {-9, -12, 1, 2, -11}, {100, 101, 1, 3, 100},
                                         {100, 101, 2, 3, 101}, {5, 5, 1, 6, 5}})
    EXPECT_EQ(task::Interpolate(s.a, s.c, s.k, s.n), s.want) << s.a << ">" << s.c << " " << s.k << "/" << s.n;
}

}  // namespace
}  // namespace tasktest

// Series statistics: the figures of a small hand-computed fixture over HTTP (whole replies), the
// selection and limit rules, the error answers, and the pure helpers around the rounding.
#include <cmath>

#include "task/stats.h"
#include "task_fixture.h"

namespace tasktest {
namespace {

using Json = util::Json;

class StatsTest : public TaskTest {
 protected:
  // A1 (member 1): 2.0 4.0 8.0 6.0 °C, 50 52 54 60 %, at 08:00 08:05 08:10 08:20;
  // B2 (member 2): -1.5 3.5 3.5 °C, 40 41 45.5 %, at 08:00 08:05 08:10;
  // one more A1 reading the next day, outside the window used below. Rows deliberately not in
  // time order.
  std::string Fixture(const std::string& owner = "") {
    const std::string id = NewTask("统计任务", owner);
    AddRow(id, "A1", 1, 6.0, 60.0, "2022-03-05 08:20:00");
    AddRow(id, "B2", 2, 3.5, 45.5, "2022-03-05 08:10:00");
    AddRow(id, "A1", 1, 2.0, 50.0, "2022-03-05 08:00:00");
    AddRow(id, "A1", 1, 30.0, 10.0, "2022-03-06 08:00:00");
    AddRow(id, "B2", 2, -1.5, 40.0, "2022-03-05 08:00:00");
    AddRow(id, "A1", 1, 4.0, 52.0, "2022-03-05 08:05:00");
    AddRow(id, "B2", 2, 3.5, 41.0, "2022-03-05 08:05:00");
    AddRow(id, "A1", 1, 8.0, 54.0, "2022-03-05 08:10:00");
    return id;
  }

  static Json SeriesA1() {
    return Json{{"T_sn", "A1"},       {"T_id", 1},
                {"N", 4},             {"Time_start", "2022-3-05 08:00:00"},
                {"Time_end", "2022-3-05 08:20:00"},
                {"T_min", 2.0},       {"T_min_time", "2022-3-05 08:00:00"},
                {"T_max", 8.0},       {"T_max_time", "2022-3-05 08:10:00"},
                {"T_avg", 5.0},       {"T_std", 2.24},
                {"T_mkt", 5.30},      {"RH_min", 50.0},
                {"RH_max", 60.0},     {"RH_avg", 54.0},
                {"RH_std", 3.74}};
  }
  static Json SeriesB2() {
    return Json{{"T_sn", "B2"},       {"T_id", 2},
                {"N", 3},             {"Time_start", "2022-3-05 08:00:00"},
                {"Time_end", "2022-3-05 08:10:00"},
                {"T_min", -1.5},      {"T_min_time", "2022-3-05 08:00:00"},
                {"T_max", 3.5},       {"T_max_time", "2022-3-05 08:05:00"},  // the earlier of two
                {"T_avg", 1.83},      {"T_std", 2.36},
                {"T_mkt", 2.15},      {"RH_min", 40.0},
                {"RH_max", 45.5},     {"RH_avg", 42.17},
                {"RH_std", 2.39}};
  }
  static Json TaskFigures() {
    return Json{{"N", 7},
                {"T_min", -1.5},
                {"T_max", 8.0},
                {"T_avg", 3.64},
                {"T_mkt", 4.10},
                {"Hot", {{"T_sn", "A1"}, {"T_id", 1}, {"Value", 8.0}, {"Time", "2022-3-05 08:10:00"}}},
                {"Cold", {{"T_sn", "B2"}, {"T_id", 2}, {"Value", -1.5}, {"Time", "2022-3-05 08:00:00"}}},
                {"Spread", 3.17}};
  }
};

const char* kWindowEnd = "2022-03-05 23:59:59";

TEST_F(StatsTest, HandComputedFiguresOfTheWindow) {
  const std::string id = Fixture();
  const auto r = Admin("/TaskData/Stats", {{"T_task_id", id}, {"Time_start", ""}, {"Time_end", kWindowEnd}});
  const Json want = {{"Code", 200},
                     {"Msg", "ok!"},
                     {"Data", {{"Series", Json::array({SeriesA1(), SeriesB2()})}, {"Task", TaskFigures()}}}};
  EXPECT_EQ(r, want) << r.dump(1);
}

TEST_F(StatsTest, LimitsCountReadingsAndSecondsOutside) {
  const std::string id = Fixture();
  // A1: 8.0 at 08:10 is above 7 until 08:20 (600 s); 60 % at 08:20 is above 55 but the last
  // reading (0 s). B2: -1.5 and 40 % at 08:00 are below until 08:05 (300 s); 41 % is no reading
  // below 41.
  auto a1 = SeriesA1(), b2 = SeriesB2();
  a1.update(Json{{"T_below", 0}, {"T_above", 1}, {"RH_below", 0}, {"RH_above", 1}, {"T_out_s", 600}, {"RH_out_s", 0}});
  b2.update(Json{{"T_below", 1}, {"T_above", 0}, {"RH_below", 1}, {"RH_above", 0}, {"T_out_s", 300}, {"RH_out_s", 300}});
  const auto r = Admin("/TaskData/Stats", {{"T_task_id", id},
                                           {"Time_end", kWindowEnd},
                                           {"T_min", "0"},
                                           {"T_max", "7"},
                                           {"RH_min", "41"},
                                           {"RH_max", "55"}});
  ASSERT_EQ(r["Code"], 200) << r.dump();
  EXPECT_EQ(r["Data"]["Series"], Json::array({a1, b2})) << r.dump(1);
  EXPECT_EQ(r["Data"]["Task"], TaskFigures());

  // Only the limits given add their keys; a limit equal to a reading does not count it.
  const auto only_t = Admin("/TaskData/Stats", {{"T_task_id", id}, {"Time_end", kWindowEnd}, {"T_max", "3.5"}});
  const auto& s = only_t["Data"]["Series"];
  ASSERT_EQ(s.size(), 2u) << only_t.dump();
  EXPECT_EQ(s[0]["T_above"], 3);         // 4.0, 8.0 and 6.0
  EXPECT_EQ(s[1]["T_above"], 0);         // 3.5 is not above 3.5
  EXPECT_EQ(s[0]["T_out_s"], 300 + 600);  // 4.0 until 08:10, 8.0 until 08:20, 6.0 is the last
  EXPECT_FALSE(s[0].contains("T_below"));
  EXPECT_FALSE(s[0].contains("RH_out_s"));
  EXPECT_FALSE(s[0].contains("RH_above"));
}

TEST_F(StatsTest, SelectionOrderAndWindow) {
  const std::string id = Fixture();
  // Listed serial numbers come in the order asked, each once.
  const auto r = Admin("/TaskData/Stats", {{"T_task_id", id}, {"T_sn_list", "B2,A1,B2"}, {"Time_end", kWindowEnd}});
  EXPECT_EQ(r["Data"]["Series"], Json::array({SeriesB2(), SeriesA1()})) << r.dump(1);

  // Without a window every reading counts: A1 has the next day's 30.0 too.
  const auto all = Admin("/TaskData/Stats", {{"T_task_id", id}, {"T_sn_list", "A1"}});
  const auto& a1 = all["Data"]["Series"][0];
  EXPECT_EQ(a1["N"], 5);
  EXPECT_EQ(a1["T_max"], 30.0);
  EXPECT_EQ(a1["T_max_time"], "2022-3-06 08:00:00");
  EXPECT_EQ(a1["T_avg"], 10.0);
  EXPECT_EQ(a1["Time_end"], "2022-3-06 08:00:00");
  EXPECT_EQ(all["Data"]["Task"]["N"], 5);
  EXPECT_EQ(all["Data"]["Task"]["Spread"], 0.0);

  // A window start keeps later readings only.
  const auto late = Admin("/TaskData/Stats", {{"T_task_id", id}, {"Time_start", "2022-03-05 08:10:00"},
                                              {"Time_end", kWindowEnd}});
  ASSERT_EQ(late["Data"]["Series"].size(), 2u) << late.dump();
  EXPECT_EQ(late["Data"]["Series"][0]["N"], 2);
  EXPECT_EQ(late["Data"]["Series"][1]["N"], 1);
  EXPECT_EQ(late["Data"]["Task"]["N"], 3);
}

TEST_F(StatsTest, ErrorsAndEmptySelection) {
  const std::string id = Fixture();
  struct Case {
    const char* name;
    httplib::Params params;
    Json want;
  };
  const Json empty = {{"Code", 200}, {"Msg", "ok!"}, {"Data", {{"Series", Json::array()}, {"Task", {{"N", 0}}}}}};
  const std::vector<Case> cases = {
      {"unknown task", {{"T_task_id", "nosuchtask01"}}, {{"Code", 201}, {"Msg", "T_task_id 错误!"}, {"Data", nullptr}}},
      {"malformed T_min", {{"T_task_id", id}, {"T_min", "cold"}}, {{"Code", 202}, {"Msg", "T_min 错误!"}, {"Data", nullptr}}},
      {"malformed RH_max", {{"T_task_id", id}, {"RH_max", "5,5"}}, {{"Code", 202}, {"Msg", "RH_max 错误!"}, {"Data", nullptr}}},
      {"serial without rows", {{"T_task_id", id}, {"T_sn_list", "ZZ9"}}, empty},
      {"window without rows", {{"T_task_id", id}, {"Time_start", "2030-01-01 00:00:00"}}, empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Admin("/TaskData/Stats", c.params), c.want);
  }
  const std::string blank = NewTask("空任务");
  EXPECT_EQ(Admin("/TaskData/Stats", {{"T_task_id", blank}}), empty);
}

TEST_F(StatsTest, UsersSeeTheirOwnTasksOnly) {
  const std::string mine = Fixture(kUserUuid);
  const std::string other = NewTask("别人的任务", "someone-else");
  const auto r = AsUser("/UserTaskData/Stats", {{"T_task_id", mine}, {"Time_end", kWindowEnd}});
  EXPECT_EQ(r["Data"]["Task"], TaskFigures()) << r.dump();
  EXPECT_EQ(AsUser("/UserTaskData/Stats", {{"T_task_id", other}})["Code"], 201);
  // Each route takes its own kind of token.
  EXPECT_EQ(Admin("/UserTaskData/Stats", {{"T_task_id", mine}})["Code"], 302);
  EXPECT_EQ(AsUser("/TaskData/Stats", {{"T_task_id", mine}})["Code"], 302);
}

TEST(StatsFigures, RoundingAndMkt) {
  // Means and deviations from tenths, rounded half away from zero.
  struct Case {
    std::vector<int64_t> tenths;
    double avg, std;
  };
  const std::vector<Case> cases = {
      {{201}, 20.1, 0},
      {{1, 2}, 0.15, 0.05},          // 0.15 exactly: no binary drift
      {{-1, -2}, -0.15, 0.05},
      {{0, 0, 1}, 0.03, 0.05},       // 0.0333..
      {{100, 101, 101, 101}, 10.08, 0.04},  // 10.075 -> 10.08
  };
  for (const auto& c : cases) {
    task::MeasureSums m;
    for (auto v : c.tenths) {
      ++m.n;
      m.sum10 += v;
      m.sq10 += v * v;
    }
    SCOPED_TRACE(m.sum10);
    EXPECT_EQ(m.Avg2(), c.avg);
    EXPECT_EQ(m.Std2(), c.std);
  }
  // One reading: MKT equals it; equal readings too.
  EXPECT_NEAR(task::MktFromSum(std::exp(-10000 / (25 + 273.15)), 1), 25, 1e-9);
  EXPECT_NEAR(task::MktFromSum(3 * std::exp(-10000 / (-5 + 273.15)), 3), -5, 1e-9);
  EXPECT_TRUE(std::isnan(task::MktFromSum(0, 0)));
  EXPECT_EQ(task::Round2(-0.001), 0.0);
  EXPECT_FALSE(std::signbit(task::Round2(-0.001)));

  // TO_SECONDS values back to the lists' time text.
  EXPECT_EQ(task::TimeTextFromToSeconds(62167219200), "1970-1-01 00:00:00");
  EXPECT_EQ(task::TimeTextFromToSeconds(63813687000), "2022-3-05 08:10:00");
}

}  // namespace
}  // namespace tasktest

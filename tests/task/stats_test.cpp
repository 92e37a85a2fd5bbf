// Series statistics: the figures of a small hand-computed fixture over HTTP (whole replies), the
// selection and limit rules, the error answers, and the pure helpers around the rounding.
#include <cmath>
#include <cstdio>
#include <optional>
#include <tuple>

#include "task/stats.h"
#include "task_fixture.h"
#include "util/json.h"
#include "util/wall_time.h"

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
                {"RH_std", 3.74},     {"T_fluct", 3.0},
                {"RH_fluct", 5.0},    {"Filled", 0},
                {"Entered", 0},       {"Edited", 0},
                {"Check", 201}};  // 08:10 to 08:20 is a fillable gap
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
                {"RH_std", 2.39},     {"T_fluct", 2.5},
                {"RH_fluct", 2.75},   {"Filled", 0},
                {"Entered", 0},       {"Edited", 0},
                {"Check", 200}};
  }
  static Json TaskFigures() {
    return Json{{"N", 7},
                {"T_min", -1.5},
                {"T_max", 8.0},
                {"T_avg", 3.64},
                {"T_mkt", 4.10},
                {"Hot", {{"T_sn", "A1"}, {"T_id", 1}, {"Value", 8.0}, {"Time", "2022-3-05 08:10:00"}}},
                {"Cold", {{"T_sn", "B2"}, {"T_id", 2}, {"Value", -1.5}, {"Time", "2022-3-05 08:00:00"}}},
                {"Spread", 3.17},
                // Moments of 60 s with both series: 08:00, 08:05 and 08:10.
                {"T_uniformity", 2.83},
                {"T_uniformity_n", 3},
                {"T_uniformity_max", 4.5},
                {"T_uniformity_max_time", "2022-3-05 08:10:00"},
                {"RH_uniformity", 9.83},
                {"RH_uniformity_n", 3},
                {"RH_uniformity_max", 11.0},
                {"RH_uniformity_max_time", "2022-3-05 08:05:00"},
                {"T_fluct", 3.0},
                {"T_fluct_sn", "A1"},
                {"RH_fluct", 5.0},
                {"RH_fluct_sn", "A1"}};
  }
  // The same with the verdict of a task that has no protocol and no request parameters.
  static Json UnjudgedTask() {
    Json t = TaskFigures();
    t["Protocol"] = DefaultProtocol();
    t["Criteria"] = Json::array();
    t["Verdict"] = "未判定";
    return t;
  }
  static Json DefaultProtocol() {
    return Json::parse(R"({"Study_type":null,"T_set":null,"RH_set":null,"T_min":null,"T_max":null,"RH_min":null,
      "RH_max":null,"Interval":60,"T_uniformity_max":null,"T_fluct_max":null,"T_dev_max":null,"Probes_min":null,
      "Duration_min_s":null,"Event_type":null,"Event_start":null,"Event_end":null,"Hold_min_s":null,
      "Recover_max_s":null,"Corrected":0})");
  }
  // got restricted to the keys of want.
  static Json Only(const Json& got, const Json& want) {
    Json out = Json::object();
    for (auto it = want.begin(); it != want.end(); ++it)
      if (got.contains(it.key())) out[it.key()] = got[it.key()];
    return out;
  }
};

const char* kWindowEnd = "2022-03-05 23:59:59";

TEST_F(StatsTest, HandComputedFiguresOfTheWindow) {
  const std::string id = Fixture();
  const auto r = Admin("/TaskData/Stats", {{"T_task_id", id}, {"Time_start", ""}, {"Time_end", kWindowEnd}});
  const Json want = {{"Code", 200},
                     {"Msg", "ok!"},
                     {"Data", {{"Series", Json::array({SeriesA1(), SeriesB2()})}, {"Task", UnjudgedTask()}}}};
  EXPECT_EQ(r, want) << r.dump(1);
}

TEST_F(StatsTest, LimitsCountReadingsAndSecondsOutside) {
  const std::string id = Fixture();
  // A1: 8.0 at 08:10 is above 7 until 08:20 (600 s); 60 % at 08:20 is above 55 but the last
  // reading (0 s). B2: -1.5 and 40 % at 08:00 are below until 08:05 (300 s); 41 % is no reading
  // below 41.
  auto a1 = SeriesA1(), b2 = SeriesB2();
  a1.update(Json{{"T_below", 0}, {"T_above", 1}, {"RH_below", 0}, {"RH_above", 1}, {"T_out_s", 600}, {"RH_out_s", 0},
                 {"Excursions", 1}, {"T_out_max_s", 600}});
  b2.update(Json{{"T_below", 1}, {"T_above", 0}, {"RH_below", 1}, {"RH_above", 0}, {"T_out_s", 300}, {"RH_out_s", 300},
                 {"Excursions", 1}, {"T_out_max_s", 300}});
  const auto r = Admin("/TaskData/Stats", {{"T_task_id", id},
                                           {"Time_end", kWindowEnd},
                                           {"T_min", "0"},
                                           {"T_max", "7"},
                                           {"RH_min", "41"},
                                           {"RH_max", "55"}});
  ASSERT_EQ(r["Code"], 200) << r.dump();
  for (const auto& [got, want] : {std::make_pair(r["Data"]["Series"][0], a1), std::make_pair(r["Data"]["Series"][1], b2)})
    EXPECT_EQ(Only(got, want), want) << got.dump(1);
  const Json& task = r["Data"]["Task"];
  EXPECT_EQ(Only(task, TaskFigures()), TaskFigures());
  // Limits given: the limits verdict, and the criteria of both ranges with continuity.
  EXPECT_EQ(task["Pass"], false);
  EXPECT_EQ(task["Out_series"], 2);
  EXPECT_EQ(task["Protocol"]["T_max"], 7.0);
  ASSERT_EQ(task["Criteria"].size(), 4u) << task.dump(1);
  EXPECT_EQ(task["Criteria"][0], Json::parse(R"J({"Key":"T_range","Title":"温度范围","Limit":"0.0 ~ 7.0 ℃",
      "Value":"-1.5 ~ 8.0 ℃ (超限 2 条)","Pass":false})J"));
  EXPECT_EQ(task["Criteria"][1]["Key"], "RH_range");
  EXPECT_EQ(task["Criteria"][2], Json::parse(R"J({"Key":"Continuity","Title":"数据连续性","Limit":"各测点连续记录",
      "Value":"1/2 连续 (A1 有缺口)","Pass":false})J"));
  // The fixture's loggers have no certificate.
  EXPECT_EQ(task["Criteria"][3], Json::parse(R"J({"Key":"Calibration","Title":"校准有效",
      "Limit":"各测点校准证书覆盖记录期间","Value":"0/2 有效 (A1 无证书, B2 无证书)","Pass":false})J"));
  EXPECT_EQ(task["Verdict"], "不合格");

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
  // The moments follow the order too: each series' own figures are unchanged.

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
  const Json empty_task = Json::parse(R"({"N":0,"T_uniformity":null,"T_uniformity_n":0,"T_uniformity_max":null,
      "T_uniformity_max_time":null,"RH_uniformity":null,"RH_uniformity_n":0,"RH_uniformity_max":null,
      "RH_uniformity_max_time":null,"T_fluct":null,"T_fluct_sn":null,"RH_fluct":null,"RH_fluct_sn":null,
      "Criteria":[],"Verdict":"未判定"})");
  Json task = empty_task;
  task.erase("Criteria");
  task.erase("Verdict");
  task["Protocol"] = DefaultProtocol();
  task["Criteria"] = Json::array();
  task["Verdict"] = "未判定";
  const Json empty = {{"Code", 200}, {"Msg", "ok!"}, {"Data", {{"Series", Json::array()}, {"Task", task}}}};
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
  EXPECT_EQ(r["Data"]["Task"], UnjudgedTask()) << r.dump();
  EXPECT_EQ(AsUser("/UserTaskData/Stats", {{"T_task_id", other}})["Code"], 201);
  // Each route takes its own kind of token.
  EXPECT_EQ(Admin("/UserTaskData/Stats", {{"T_task_id", mine}})["Code"], 302);
  EXPECT_EQ(AsUser("/TaskData/Stats", {{"T_task_id", mine}})["Code"], 302);
}

// The verification figures: uniformity, fluctuation, deviation, verdict, runs outside and the
// event tests, each against small fixtures worked out by hand.
class VerifyTest : public StatsTest {
 protected:
  // P1 (member 1) and P2 (member 2), every 10 minutes from 08:00, against limits 2..8 °C:
  //   P1: 5 6 [9] 7 [10 11] 7.5 6      (08:00 .. 09:10; [] outside)
  //   P2: 4 5 6 7 7.5 [1 1.5]          (08:00 .. 09:00; the last two below)
  std::string EventFixture() {
    const std::string id = NewTask("事件任务");
    const double p1[] = {5, 6, 9, 7, 10, 11, 7.5, 6};
    const double p2[] = {4, 5, 6, 7, 7.5, 1, 1.5};
    for (int i = 0; i < 8; ++i) AddRow(id, "P1", 1, p1[i], 50, At(i * 10));
    for (int i = 0; i < 7; ++i) AddRow(id, "P2", 2, p2[i], 50, At(i * 10));
    return id;
  }
  // "2022-03-05 08:00:00" plus minutes.
  static std::string At(int minutes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "2022-03-05 %02d:%02d:00", 8 + minutes / 60, minutes % 60);
    return buf;
  }
  // The list form of the same moment.
  static std::string Shown(int minutes) {
    std::string t = At(minutes);
    return "2022-3-05" + t.substr(10);
  }
};

TEST_F(VerifyTest, UniformityTakesEachSeriesFirstReadingPerMoment) {
  const std::string id = NewTask("均匀度");
  // Moment 08:00: A1 2.0 at :05 (its 9.0 at :40 comes later), B2 5.0 at :30, C3 1.0 at :59 ->
  // spread 4.0 (humidity 50 52 40 -> 12.0). Moment 08:01: A1 3.0, B2 3.5 -> 0.5 (55 51 -> 4.0).
  // 08:02 has C3 alone and 08:03 A1 alone: neither counts.
  const std::vector<std::tuple<const char*, int, double, double, const char*>> rows = {
      {"A1", 1, 2.0, 50, "2022-03-05 08:00:05"}, {"A1", 1, 9.0, 90, "2022-03-05 08:00:40"},
      {"A1", 1, 3.0, 55, "2022-03-05 08:01:10"}, {"A1", 1, 4.0, 60, "2022-03-05 08:03:00"},
      {"B2", 2, 5.0, 52, "2022-03-05 08:00:30"}, {"B2", 2, 3.5, 51, "2022-03-05 08:01:59"},
      {"C3", 3, 1.0, 40, "2022-03-05 08:00:59"}, {"C3", 3, 7.0, 70, "2022-03-05 08:02:30"},
  };
  for (const auto& [sn, tid, t, rh, time] : rows) AddRow(id, sn, tid, t, rh, time);

  struct Case {
    const char* interval;
    Json want;
  };
  const std::vector<Case> cases = {
      {"60", {{"T_uniformity", 2.25}, {"T_uniformity_n", 2}, {"T_uniformity_max", 4.0},
              {"T_uniformity_max_time", "2022-3-05 08:00:00"}, {"RH_uniformity", 8.0}, {"RH_uniformity_n", 2},
              {"RH_uniformity_max", 12.0}, {"RH_uniformity_max_time", "2022-3-05 08:00:00"}}},
      // Two-minute moments: 08:00 as above; 08:02 holds C3 7.0 (08:02:30) and A1 4.0 (08:03) -> 3.0.
      {"120", {{"T_uniformity", 3.5}, {"T_uniformity_n", 2}, {"T_uniformity_max", 4.0},
               {"T_uniformity_max_time", "2022-3-05 08:00:00"}, {"RH_uniformity", 11.0}, {"RH_uniformity_n", 2},
               {"RH_uniformity_max", 12.0}, {"RH_uniformity_max_time", "2022-3-05 08:00:00"}}},
      // Moments of 7 s run on Unix time (08:00:00 here is 5 s past a multiple of 7): no two series
      // read within one, e.g. [08:00:02, 08:00:09) holds A1 at :05 alone.
      {"7", {{"T_uniformity", nullptr}, {"T_uniformity_n", 0}, {"T_uniformity_max", nullptr},
             {"T_uniformity_max_time", nullptr}, {"RH_uniformity", nullptr}, {"RH_uniformity_n", 0},
             {"RH_uniformity_max", nullptr}, {"RH_uniformity_max_time", nullptr}}},
      // A whole hour: one moment with each series' first reading, 2.0 5.0 1.0 (50 52 40).
      {"3600", {{"T_uniformity", 4.0}, {"T_uniformity_n", 1}, {"T_uniformity_max", 4.0},
                {"T_uniformity_max_time", "2022-3-05 08:00:00"}, {"RH_uniformity", 12.0}, {"RH_uniformity_n", 1},
                {"RH_uniformity_max", 12.0}, {"RH_uniformity_max_time", "2022-3-05 08:00:00"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    const auto r = Admin("/TaskData/Stats", {{"T_task_id", id}, {"Interval", c.interval}});
    ASSERT_EQ(r["Code"], 200) << r.dump();
    for (const auto& [key, value] : c.want.items()) EXPECT_EQ(r["Data"]["Task"][key], value) << key;
  }

  // Two series 5 s apart inside one 7-second moment of Unix time, [08:10:04, 08:10:11): counted
  // (moments of local wall-clock time would part them at 08:10:09).
  AddRow(id, "A1", 1, 6.0, 60, "2022-03-05 08:10:05");
  AddRow(id, "B2", 2, 6.5, 61, "2022-03-05 08:10:10");
  const auto r = Admin("/TaskData/Stats", {{"T_task_id", id}, {"Interval", "7"}});
  EXPECT_EQ(r["Data"]["Task"]["T_uniformity_n"], 1) << r.dump();
  EXPECT_EQ(r["Data"]["Task"]["T_uniformity"], 0.5);
  EXPECT_EQ(r["Data"]["Task"]["T_uniformity_max_time"], "2022-3-05 08:10:04");
}

TEST_F(VerifyTest, FluctuationDeviationAndVerdict) {
  const std::string id = Fixture();
  // C3 ties A1's fluctuation: (8.0 − 2.0) / 2 = 3.0.
  AddRow(id, "C3", 3, 1.0, 47.0, "2022-03-05 08:00:00");
  AddRow(id, "C3", 3, 7.0, 47.5, "2022-03-05 08:05:00");
  const auto r = Admin("/TaskData/Stats", {{"T_task_id", id}, {"Time_end", kWindowEnd}, {"T_set", "5.3"}, {"RH_set", "50"}});
  ASSERT_EQ(r["Code"], 200) << r.dump();
  const auto& series = r["Data"]["Series"];
  ASSERT_EQ(series.size(), 3u);
  EXPECT_EQ(series[0]["T_fluct"], 3.0);
  EXPECT_EQ(series[0]["RH_fluct"], 5.0);
  EXPECT_EQ(series[1]["T_fluct"], 2.5);
  EXPECT_EQ(series[1]["RH_fluct"], 2.75);
  EXPECT_EQ(series[2]["T_fluct"], 3.0);
  EXPECT_EQ(series[2]["RH_fluct"], 0.25);
  EXPECT_FALSE(series[0].contains("Excursions"));  // no temperature limit
  const auto& task = r["Data"]["Task"];
  EXPECT_EQ(task["T_fluct"], 3.0);
  EXPECT_EQ(task["T_fluct_sn"], "A1");  // the first on ties
  EXPECT_EQ(task["RH_fluct"], 5.0);
  EXPECT_EQ(task["RH_fluct_sn"], "A1");
  EXPECT_EQ(task["T_dev_max"], 2.7);    // 8.0 − 5.3
  EXPECT_EQ(task["T_dev_min"], -6.8);   // −1.5 − 5.3
  EXPECT_EQ(task["RH_dev_max"], 10.0);  // 60 − 50
  EXPECT_EQ(task["RH_dev_min"], -10.0);
  EXPECT_FALSE(task.contains("Pass"));  // no limit given

  // Series order decides the ties.
  const auto c3 = Admin("/TaskData/Stats",
                        {{"T_task_id", id}, {"T_sn_list", "C3,A1"}, {"Time_end", kWindowEnd}, {"Interval", "60"}});
  EXPECT_EQ(c3["Data"]["Task"]["T_fluct_sn"], "C3") << c3.dump();
  EXPECT_FALSE(c3["Data"]["Task"].contains("T_dev_max"));

  // The verdict against each limit alone (window to 23:59: A1 2 4 8 6 / 50..60 %, B2 −1.5 3.5 3.5
  // / 40..45.5 %, C3 1 7 / 47 47.5 %); a reading equal to a limit is inside.
  struct Case {
    const char* limit;
    const char* value;
    bool pass;
    int out_series;
  };
  const std::vector<Case> cases = {
      {"T_min", "-1.5", true, 0}, {"T_min", "1.5", false, 2},  {"T_max", "8", true, 0},
      {"T_max", "7", false, 1},   {"RH_min", "40", true, 0},    {"RH_min", "45", false, 1},
      {"RH_max", "60", true, 0},  {"RH_max", "45.5", false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.limit) + "=" + c.value);
    const auto v = Admin("/TaskData/Stats",
                         {{"T_task_id", id}, {"Time_end", kWindowEnd}, {"Interval", "60"}, {c.limit, c.value}});
    EXPECT_EQ(v["Data"]["Task"]["Pass"], c.pass) << v.dump();
    EXPECT_EQ(v["Data"]["Task"]["Out_series"], c.out_series);
  }
}

TEST_F(VerifyTest, RunsOutsideTheTemperatureLimits) {
  const std::string id = EventFixture();
  const auto r = Admin("/TaskData/Stats", {{"T_task_id", id}, {"T_min", "2"}, {"T_max", "8"}, {"Interval", "600"}});
  ASSERT_EQ(r["Code"], 200) << r.dump();
  const auto& s = r["Data"]["Series"];
  // P1: [9] alone 600 s, [10 11] 1200 s; P2: [1 1.5] runs to its last reading, 600 s.
  EXPECT_EQ(s[0]["Excursions"], 2);
  EXPECT_EQ(s[0]["T_out_s"], 1800);
  EXPECT_EQ(s[0]["T_out_max_s"], 1200);
  EXPECT_EQ(s[1]["Excursions"], 1);
  EXPECT_EQ(s[1]["T_out_s"], 600);
  EXPECT_EQ(s[1]["T_out_max_s"], 600);
  EXPECT_EQ(r["Data"]["Task"]["Pass"], false);
  EXPECT_EQ(r["Data"]["Task"]["Out_series"], 2);
  // Every ten minutes both series read at once: 7 moments counted (P1's 09:10 is alone).
  EXPECT_EQ(r["Data"]["Task"]["T_uniformity_n"], 7);
  EXPECT_FALSE(r["Data"].contains("Event"));
}

TEST_F(VerifyTest, PowerCut) {
  const std::string id = EventFixture();
  struct Case {
    const char* name;
    httplib::Params extra;
    Json want;
  };
  auto series = [](const char* sn, int tid, int hold, bool held) {
    return Json{{"T_sn", sn}, {"T_id", tid}, {"Hold_s", hold}, {"Held", held}};
  };
  const std::vector<Case> cases = {
      {"both leave the limits: P1 at 08:20, P2 at 08:50",
       {{"Event_start", At(15)}, {"Event_end", At(65)}},
       {{"Type", "power"}, {"Start", Shown(15)}, {"End", Shown(65)},
        {"Series", Json::array({series("P1", 1, 300, false), series("P2", 2, 2100, false)})},
        {"Hold_s", 300}, {"Hold_sn", "P1"}, {"Held", false}}},
      {"both held to the end; the last reading within it counts",
       {{"Event_start", At(0)}, {"Event_end", At(15)}},
       {{"Type", "power"}, {"Start", Shown(0)}, {"End", Shown(15)},
        {"Series", Json::array({series("P1", 1, 600, true), series("P2", 2, 600, true)})},
        {"Hold_s", 600}, {"Hold_sn", "P1"}, {"Held", true}}},
      {"no end: the window's end; a tie between a held and a lost series goes to the first",
       {{"Event_start", At(25)}, {"Time_end", At(45)}},
       {{"Type", "power"}, {"Start", Shown(25)}, {"End", Shown(45)},
        {"Series", Json::array({series("P1", 1, 900, false), series("P2", 2, 900, true)})},
        {"Hold_s", 900}, {"Hold_sn", "P1"}, {"Held", false}}},
      {"no end and no window: the last reading; P2 has none after the start",
       {{"Event_start", At(65)}},
       {{"Type", "power"}, {"Start", Shown(65)}, {"End", Shown(70)},
        {"Series", Json::array({series("P1", 1, 300, true)})},
        {"Hold_s", 300}, {"Hold_sn", "P1"}, {"Held", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Params params = {{"T_task_id", id}, {"T_min", "2"}, {"T_max", "8"}, {"Event_type", "power"}};
    params.insert(c.extra.begin(), c.extra.end());
    const auto r = Admin("/TaskData/Stats", params);
    ASSERT_EQ(r["Code"], 200) << r.dump();
    EXPECT_EQ(r["Data"]["Event"], c.want) << r["Data"]["Event"].dump(1);
  }
}

TEST_F(VerifyTest, DoorOpening) {
  const std::string id = EventFixture();
  struct Case {
    const char* name;
    httplib::Params extra;
    Json want;
  };
  auto series = [](const char* sn, int tid, Json exceed, Json recover, bool recovered) {
    return Json{{"T_sn", sn}, {"T_id", tid}, {"Exceed_s", exceed}, {"Recover_s", recover}, {"Recovered", recovered}};
  };
  const std::vector<Case> cases = {
      // Open 08:15, closed 08:25. P1 leaves at 08:20 and, after its last excursion (08:50), is back
      // at 09:00: 2100 s after the closing. P2 leaves at 08:50 and never comes back.
      {"one series not recovered",
       {{"Event_start", At(15)}, {"Event_end", At(25)}},
       {{"Type", "door"}, {"Start", Shown(15)}, {"End", Shown(25)},
        {"Series", Json::array({series("P1", 1, 300, 2100, true), series("P2", 2, 2100, nullptr, false)})},
        {"Exceed_s", 300}, {"Exceed_sn", "P1"}, {"Recover_s", nullptr}, {"Recover_sn", nullptr},
        {"Recovered", false}}},
      {"recovered; back before the closing counts 0",
       {{"T_sn_list", "P1"}, {"Event_start", At(15)}, {"Event_end", At(65)}},
       {{"Type", "door"}, {"Start", Shown(15)}, {"End", Shown(65)},
        {"Series", Json::array({series("P1", 1, 300, 0, true)})},
        {"Exceed_s", 300}, {"Exceed_sn", "P1"}, {"Recover_s", 0}, {"Recover_sn", "P1"}, {"Recovered", true}}},
      {"nothing left the limits; a series without readings after the opening is left out",
       {{"Event_start", At(65)}, {"Event_end", At(65)}},
       {{"Type", "door"}, {"Start", Shown(65)}, {"End", Shown(65)},
        {"Series", Json::array({series("P1", 1, nullptr, 0, true)})},
        {"Exceed_s", nullptr}, {"Exceed_sn", nullptr}, {"Recover_s", 0}, {"Recover_sn", "P1"}, {"Recovered", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Params params = {{"T_task_id", id}, {"T_min", "2"}, {"T_max", "8"}, {"Event_type", "door"}};
    params.insert(c.extra.begin(), c.extra.end());
    const auto r = Admin("/TaskData/Stats", params);
    ASSERT_EQ(r["Code"], 200) << r.dump();
    EXPECT_EQ(r["Data"]["Event"], c.want) << r["Data"]["Event"].dump(1);
  }
}

TEST_F(VerifyTest, FiguresAlwaysAndTheErrors) {
  const std::string id = Fixture();
  // Limits alone give the verification figures, the runs outside and the verdict.
  const auto plain = Admin("/TaskData/Stats", {{"T_task_id", id}, {"Time_end", kWindowEnd}, {"T_max", "7"}});
  EXPECT_EQ(plain["Data"]["Task"]["Pass"], false) << plain.dump();
  EXPECT_EQ(plain["Data"]["Task"]["Verdict"], "不合格");
  EXPECT_TRUE(plain["Data"]["Series"][0].contains("T_fluct"));
  EXPECT_EQ(plain["Data"]["Series"][0]["Excursions"], 1);
  // An empty event type is no event.
  const auto asked = Admin("/TaskData/Stats", {{"T_task_id", id}, {"Event_type", ""}});
  EXPECT_TRUE(asked["Data"]["Task"].contains("T_uniformity")) << asked.dump();
  EXPECT_FALSE(asked["Data"].contains("Event"));

  // An empty selection: no moment, no fluctuation, nothing outside.
  const Json empty_task = {{"N", 0},
                           {"T_uniformity", nullptr}, {"T_uniformity_n", 0}, {"T_uniformity_max", nullptr},
                           {"T_uniformity_max_time", nullptr}, {"RH_uniformity", nullptr}, {"RH_uniformity_n", 0},
                           {"RH_uniformity_max", nullptr}, {"RH_uniformity_max_time", nullptr},
                           {"T_fluct", nullptr}, {"T_fluct_sn", nullptr}, {"RH_fluct", nullptr},
                           {"RH_fluct_sn", nullptr}, {"T_dev_max", nullptr}, {"T_dev_min", nullptr},
                           {"Pass", true}, {"Out_series", 0}};
  const auto none = Admin("/TaskData/Stats", {{"T_task_id", id}, {"T_sn_list", "ZZ9"}, {"T_set", "4"}, {"T_min", "0"}});
  EXPECT_EQ(Only(none["Data"]["Task"], empty_task), empty_task) << none.dump();
  // Nothing measured fails the range and the continuity.
  EXPECT_EQ(none["Data"]["Task"]["Verdict"], "不合格");

  struct Case {
    const char* name;
    httplib::Params params;
    const char* msg;
  };
  const char* start = "2022-03-05 08:00:00";
  const char* end = "2022-03-05 08:30:00";
  const std::vector<Case> cases = {
      {"Interval 0", {{"Interval", "0"}}, "Interval 错误!"},
      {"Interval 3601", {{"Interval", "3601"}}, "Interval 错误!"},
      {"Interval not an integer", {{"Interval", "1.5"}}, "Interval 错误!"},
      {"T_set", {{"T_set", "warm"}}, "T_set 错误!"},
      {"RH_set", {{"RH_set", "5%"}}, "RH_set 错误!"},
      {"Event_type", {{"Event_type", "fire"}}, "Event_type 错误!"},
      {"Event_start malformed", {{"Event_start", "2022-13-01 00:00:00"}}, "Event_start 错误!"},
      {"Event_start missing", {{"Event_type", "power"}, {"T_min", "0"}, {"T_max", "8"}}, "Event_start 错误!"},
      {"Event_end malformed", {{"Event_end", "soon"}}, "Event_end 错误!"},
      {"door without Event_end",
       {{"Event_type", "door"}, {"Event_start", start}, {"T_min", "0"}, {"T_max", "8"}}, "Event_end 错误!"},
      {"door closed before it opened",
       {{"Event_type", "door"}, {"Event_start", end}, {"Event_end", start}, {"T_min", "0"}, {"T_max", "8"}},
       "Event_end 错误!"},
      {"event without limits", {{"Event_type", "power"}, {"Event_start", start}}, "T_min 错误!"},
      {"event without T_min", {{"Event_type", "door"}, {"Event_start", start}, {"Event_end", end}, {"T_max", "8"}},
       "T_min 错误!"},
      {"event without T_max", {{"Event_type", "power"}, {"Event_start", start}, {"T_min", "0"}}, "T_max 错误!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Params params = c.params;
    params.emplace("T_task_id", id);
    EXPECT_EQ(Admin("/TaskData/Stats", params), (Json{{"Code", 202}, {"Msg", c.msg}, {"Data", nullptr}}));
  }
  // The bounds of Interval and a door closed at its opening are accepted.
  for (const httplib::Params& ok : std::vector<httplib::Params>{
           {{"Interval", "1"}},
           {{"Interval", "3600"}},
           {{"Event_type", "door"}, {"Event_start", start}, {"Event_end", start}, {"T_min", "0"}, {"T_max", "8"}},
           {{"Event_type", "power"}, {"Event_start", "2022-3-5 8:00"}, {"T_min", "0"}, {"T_max", "8"}}}) {
    httplib::Params params = ok;
    params.emplace("T_task_id", id);
    EXPECT_EQ(Admin("/TaskData/Stats", params)["Code"], 200) << params.begin()->first;
  }
  // The user route reads the same parameters.
  const std::string mine = Fixture(kUserUuid);
  EXPECT_EQ(AsUser("/UserTaskData/Stats", {{"T_task_id", mine}, {"Interval", "0"}})["Msg"], "Interval 错误!");
  // Without a window A1 runs from 2.0 to the next day's 30.0.
  EXPECT_EQ(AsUser("/UserTaskData/Stats", {{"T_task_id", mine}, {"Interval", "60"}})["Data"]["Task"]["T_fluct"], 14.0);
}

TEST(StatsFigures, TimeTextsOfEvents) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  const int64_t t0 = 1646467200;  // 2022-03-05 08:00:00 on the zone-free time line
  const std::vector<Case> cases = {
      {"2022-03-05 08:00:00", t0},   {"2022-3-5 8:00", t0},        {"2022-03-05T08:00:05", t0 + 5},
      {"2022-03-05", t0 - 8 * 3600}, {"2022-02-29 00:00:00", {}}, {"2022-03-05 24:00:00", {}},
      {"2022-03-05 08:00:00 ", {}},  {"22-03-05 08:00:00", {}},   {"", {}},
      {"2022-03-05 08", {}},         {"2022/03/05 08:00:00", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = util::WallTime::Parse(c.text);
    EXPECT_EQ(t ? std::optional<int64_t>(t->Seconds()) : std::nullopt, c.want);
  }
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

  // Times back to the lists' time text.
  EXPECT_EQ(util::WallTime::FromSeconds(0).ListText(), "1970-1-01 00:00:00");
  EXPECT_EQ(util::WallTime::FromSeconds(1646467800).ListText(), "2022-3-05 08:10:00");
}

}  // namespace
}  // namespace tasktest

namespace tasktest {
namespace {

// The stored protocol drives the statistics; a request's parameters override it field by field
// for that request only; readings added or changed by hand or by the fill are counted per series.
TEST_F(VerifyTest, StoredProtocolOverridesAndOrigins) {
  const std::string id = Fixture();
  ASSERT_EQ(Admin("/TaskProtocol/Up", {{"T_task_id", id},
                                       {"Study_type", "空载"},
                                       {"T_min", "-2"},
                                       {"T_max", "9"},
                                       {"T_fluct_max", "2.5"},
                                       {"Probes_min", "2"}})["Code"],
            200);
  const httplib::Params window = {{"T_task_id", id}, {"Time_end", kWindowEnd}};
  const auto stored = Admin("/TaskData/Stats", window);
  const Json& t = stored["Data"]["Task"];
  EXPECT_EQ(t["Protocol"]["Study_type"], "空载") << t.dump(1);
  EXPECT_EQ(t["Pass"], true);  // every reading within -2..9
  std::vector<std::string> keys;
  for (const auto& c : t["Criteria"]) keys.push_back(c["Key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"T_range", "T_fluct", "Probes", "Continuity", "Calibration"}));
  EXPECT_EQ(t["Criteria"][1]["Value"], "3.00 ℃ (A1)");  // A1 swings (8 - 2) / 2
  EXPECT_EQ(t["Criteria"][1]["Pass"], false);
  EXPECT_EQ(t["Verdict"], "不合格");

  // A what-if: a looser fluctuation and no upper limit, for this request only.
  httplib::Params what_if = window;
  what_if.emplace("T_fluct_max", "3");
  what_if.emplace("Probes_min", "3");
  const auto w = Admin("/TaskData/Stats", what_if);
  EXPECT_EQ(w["Data"]["Task"]["Criteria"][1]["Pass"], true) << w.dump(1);
  EXPECT_EQ(w["Data"]["Task"]["Criteria"][2]["Value"], "2 个");
  EXPECT_EQ(w["Data"]["Task"]["Criteria"][2]["Pass"], false);
  EXPECT_EQ(w["Data"]["Task"]["Protocol"]["T_fluct_max"], 3.0);
  EXPECT_EQ(Admin("/TaskProtocol/Get", {{"T_task_id", id}})["Data"]["T_fluct_max"], 2.5);
  // A malformed criterion parameter is refused like the others.
  httplib::Params bad = window;
  bad.emplace("Probes_min", "two");
  EXPECT_EQ(Admin("/TaskData/Stats", bad)["Msg"], "Probes_min 错误!");

  // Fill A1's gap (08:10 to 08:20 at 5 minutes), enter a reading and edit one: the counts follow
  // and A1 now answers as continuous.
  ASSERT_EQ(Admin("/TaskData/Fill", {{"T_task_id", id}})["Code"], 200);
  const auto rows = Admin("/TaskData/List", {{"T_task_id", id}, {"T_sn", "B2"}, {"page_z", "9999"}});
  ASSERT_EQ(rows["Code"], 200) << rows.dump();
  const std::string b2_row = std::to_string(rows["Data"]["List"][0]["ID"].get<int64_t>());
  ASSERT_EQ(Admin("/TaskData/Up", {{"T_task_id", id}, {"Id", b2_row}, {"T_t", "3.0"}, {"T_rh", "44"}})["Code"], 200);
  ASSERT_EQ(Admin("/TaskData/Add", {{"T_task_id", id}, {"T_sn", "B2"}, {"T_id", "2"}, {"T_t", "3"}, {"T_rh", "44"},
                                    {"T_time", "2022-03-05 08:15:00"}})["Code"],
            200);
  const auto after = Admin("/TaskData/Stats", window);
  const Json& s = after["Data"]["Series"];
  ASSERT_EQ(s.size(), 2u) << after.dump(1);
  EXPECT_EQ(s[0]["Filled"], 1);
  EXPECT_EQ(s[0]["Check"], 200);
  EXPECT_EQ(s[1]["Edited"], 1);
  EXPECT_EQ(s[1]["Entered"], 1);
  EXPECT_EQ(s[1]["Filled"], 0);
  EXPECT_EQ(after["Data"]["Task"]["Criteria"][3]["Value"], "2/2 连续");

  // A user reads the same judgement on their own task.
  const std::string mine = Fixture(kUserUuid);
  ASSERT_EQ(Admin("/TaskProtocol/Up", {{"T_task_id", mine}, {"Probes_min", "1"}})["Code"], 200);
  const auto u = AsUser("/UserTaskData/Stats", {{"T_task_id", mine}, {"Time_end", kWindowEnd}});
  EXPECT_EQ(u["Data"]["Task"]["Criteria"][0]["Key"], "Probes") << u.dump();
}

}  // namespace
}  // namespace tasktest

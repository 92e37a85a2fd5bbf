// The statistics pass as a pure accumulator (rows in, figures out) and the verdict against a
// protocol, on small series with hand-computed figures; no database.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "task/check.h"
#include "task/figures.h"
#include "task/stats.h"
#include "util/wall_time.h"

namespace tasktest {
namespace {

// 2022-03-05 08:MM.
util::WallTime At(int minutes) { return *util::WallTime::Parse("2022-03-05 08:00:00") + minutes * 60; }

struct Reading {
  const char* sn;
  int32_t id;
  int minute;
  double t, rh;
  task::Origin origin = task::Origin::kExtracted;
};

// Series A (probe 1): every 5 minutes, 9.0 °C at 08:10 above an 8 °C limit; A's 08:15 reading was
// edited. Series B (probe 2): 3.0 °C throughout with a 30-minute hole before 08:40 (fillable), its
// 08:05 reading entered by hand.
const std::vector<Reading> kRows = {
    {"A", 1, 0, 2.0, 50}, {"A", 1, 5, 4.0, 52}, {"A", 1, 10, 9.0, 54}, {"A", 1, 15, 5.0, 56, task::Origin::kEdited},
    {"B", 2, 0, 3.0, 40}, {"B", 2, 5, 3.0, 40, task::Origin::kEntered}, {"B", 2, 10, 3.0, 40}, {"B", 2, 40, 3.0, 40},
};

task::StatsResult Accumulate(const task::TaskProtocol& p, const std::vector<Reading>& rows = kRows) {
  task::StatsAccumulator acc(task::LimitsOf(p), task::OptionsOf(p));
  // As the table returns them: by member number, then time.
  for (const auto& r : rows) {
    const std::string sn = r.sn;
    acc.Add(task::StatsRow{sn, r.id, At(r.minute), std::llround(r.t * 10), std::llround(r.rh * 10), r.origin});
  }
  task::StatsResult out = acc.Finish();
  out.protocol = p;
  task::Judge(out);
  return out;
}

TEST(StatsAccumulatorTest, FiguresOfEachSeriesAndTheTask) {
  task::TaskProtocol p;
  p.T_min = 2;
  p.T_max = 8;
  p.Interval = 300;
  p.T_set = 5;
  const auto r = Accumulate(p);
  ASSERT_EQ(r.Series.size(), 2u);
  const auto& a = r.Series[0];
  const auto& b = r.Series[1];
  EXPECT_EQ(a.N, 4);
  EXPECT_DOUBLE_EQ(a.T.Avg2(), 5.0);
  EXPECT_EQ(a.TFluct100(), 350);
  EXPECT_EQ(a.T_above, 1);
  EXPECT_EQ(a.T_out_s, 300);  // 08:10 outside until the next reading
  EXPECT_EQ(a.Excursions, 1);
  EXPECT_EQ(a.T_out_max_s, 300);
  EXPECT_EQ(a.Span_s, 900);
  EXPECT_EQ(b.Span_s, 2400);
  EXPECT_EQ(b.TFluct100(), 0);
  // Origins are counted per series.
  EXPECT_EQ(a.Edited, 1);
  EXPECT_EQ(a.Entered + a.Filled, 0);
  EXPECT_EQ(b.Entered, 1);
  // Moments of 300 s with both series: 1.0, 1.0 and 6.0 apart.
  EXPECT_EQ(r.verify.T_uniformity.n, 3);
  EXPECT_DOUBLE_EQ(r.verify.T_uniformity.Mean2(), 2.67);
  EXPECT_EQ(r.verify.T_uniformity.max10, 60);
  EXPECT_EQ(*r.verify.T_fluct100, 350);
  EXPECT_EQ(r.verify.T_fluct_sn, "A");
  EXPECT_DOUBLE_EQ(*r.verify.T_dev_max, 4.0);
  EXPECT_DOUBLE_EQ(*r.verify.T_dev_min, -3.0);
  EXPECT_EQ(r.verify.Out_series, 1);
  EXPECT_FALSE(r.verify.Pass);
}

// The continuity walk inside the pass gives exactly what the check gives for the same times, and
// the gap list names every step longer than the recording interval.
TEST(StatsAccumulatorTest, ContinuityAsTheCheckWalksIt) {
  const auto r = Accumulate({});
  const auto& b = r.Series[1];
  const auto want = task::CheckSeries("B", 2, {"2022-3-05 08:00", "2022-3-05 08:05", "2022-3-05 08:10", "2022-3-05 08:40"});
  EXPECT_EQ(task::ToJson(b.Check), task::ToJson(want));
  EXPECT_EQ(b.Check.Result, 201);
  ASSERT_EQ(b.Gaps.size(), 1u);
  EXPECT_EQ(b.Gaps[0].Time_start, "2022-3-05 08:10");
  EXPECT_EQ(b.Gaps[0].Seconds, 1800);
  EXPECT_EQ(r.Series[0].Check.Result, 200);
  EXPECT_TRUE(r.Series[0].Gaps.empty());

  // Seconds do not count (the check reads minutes); a hole over 30 minutes is abnormal.
  const std::vector<Reading> rows = {{"C", 1, 0, 1, 1}, {"C", 1, 1, 1, 1}, {"C", 1, 2, 1, 1}, {"C", 1, 80, 1, 1}};
  const auto c = Accumulate({}, rows).Series[0];
  EXPECT_EQ(c.Check.Result, 202);
  EXPECT_EQ(c.Gaps_total, 1);
  EXPECT_EQ(c.Gaps[0].Seconds, 78 * 60);
}

TEST(StatsAccumulatorTest, EveryCriterionTheProtocolSets) {
  task::TaskProtocol p;
  p.T_min = 2;
  p.T_max = 8;
  p.Interval = 300;
  p.T_set = 5;
  p.T_uniformity_max = 3;
  p.T_fluct_max = 4;
  p.T_dev_max = 5;
  p.Probes_min = 2;
  p.Duration_min_s = 600;
  const auto r = Accumulate(p);
  struct Want {
    const char* key;
    const char* title;
    const char* limit;
    const char* value;
    bool pass;
  };
  const std::vector<Want> want = {
      {"T_range", "温度范围", "2.0 ~ 8.0 ℃", "2.0 ~ 9.0 ℃ (超限 1 条)", false},
      {"T_uniformity", "温度均匀度", "≤ 3.00 ℃", "2.67 ℃", true},
      {"T_fluct", "温度波动度", "≤ 4.00 ℃", "3.50 ℃ (A)", true},
      {"T_dev", "设定值偏差", "≤ ±5.00 ℃ (设定 5.0 ℃)", "4.00 ℃", true},
      {"Probes", "测点数量", "≥ 2 个", "2 个", true},
      {"Duration", "记录时长", "≥ 600 秒 (10分)", "900 秒 (15分) (A)", true},
      {"Continuity", "数据连续性", "各测点连续记录", "1/2 连续 (B 有缺口)", false},
      // Added once any criterion applies; the accumulator alone knows no certificate.
      {"Calibration", "校准有效", "各测点校准证书覆盖记录期间", "0/2 有效 (A 无证书, B 无证书)", false},
  };
  ASSERT_EQ(r.criteria.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].key);
    EXPECT_EQ(r.criteria[i].Key, want[i].key);
    EXPECT_EQ(r.criteria[i].Title, want[i].title);
    EXPECT_EQ(r.criteria[i].Limit, want[i].limit);
    EXPECT_EQ(r.criteria[i].Value, want[i].value);
    EXPECT_EQ(r.criteria[i].Pass, want[i].pass);
  }
  EXPECT_EQ(r.Verdict, "不合格");
}

TEST(StatsAccumulatorTest, VerdictCases) {
  struct Case {
    const char* name;
    task::TaskProtocol p;
    std::vector<std::string> keys;
    const char* verdict;
  };
  auto with = [](auto f) {
    task::TaskProtocol p;
    f(p);
    return p;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, {}, "未判定"},
      {"set points and interval alone judge nothing", with([](auto& p) {
         p.T_set = 5;
         p.Interval = 120;
       }),
       {}, "未判定"},
      {"a wide range still fails on the hole", with([](auto& p) {
         p.T_min = 0;
         p.T_max = 10;
       }),
       {"T_range", "Continuity", "Calibration"}, "不合格"},
      {"three probes wanted", with([](auto& p) { p.Probes_min = 3; }), {"Probes", "Continuity", "Calibration"},
       "不合格"},
      {"deviation without a set point fails", with([](auto& p) { p.T_dev_max = 9; }),
       {"T_dev", "Continuity", "Calibration"}, "不合格"},
      {"power cut held for 300 s at least", with([](auto& p) {
         p.T_min = 2;
         p.T_max = 8;
         p.Event_type = "power";
         p.Event_start = "2022-03-05 08:05:00";
         p.Hold_min_s = 600;
       }),
       {"T_range", "Continuity", "Hold", "Calibration"}, "不合格"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Accumulate(c.p);
    std::vector<std::string> keys;
    for (const auto& x : r.criteria) keys.push_back(x.Key);
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(r.Verdict, c.verdict);
  }
  // The power cut: A leaves the limits 300 s after the cut, B holds to its last reading.
  task::TaskProtocol p = cases.back().p;
  const auto r = Accumulate(p);
  const auto hold = std::find_if(r.criteria.begin(), r.criteria.end(), [](const auto& c) { return c.Key == "Hold"; });
  ASSERT_NE(hold, r.criteria.end());
  EXPECT_EQ(hold->Value, "300 秒 (5分) (A)");
  EXPECT_FALSE(hold->Pass);

  // Only series A, within limits and continuous: every criterion passes.
  const std::vector<Reading> a = {
      {"A", 1, 0, 2.0, 50}, {"A", 1, 5, 4.0, 50}, {"A", 1, 10, 6.0, 50}, {"A", 1, 15, 5.0, 50}, {"A", 1, 20, 6.0, 50}};
  task::TaskProtocol ok;
  ok.T_min = 2;
  ok.T_max = 8;
  ok.Duration_min_s = 1200;
  auto good = Accumulate(ok, a);
  EXPECT_EQ(good.Verdict, "不合格");  // without a certificate
  good.Series[0].Cal.State = task::CalibrationState::kValid;
  task::Judge(good);
  EXPECT_EQ(good.Verdict, "合格");
  EXPECT_EQ(good.criteria.back().Value, "1/1 有效");
}

// The criterion "校准有效" names each series that fails it, with its state and the first instant
// without a certificate; it is judged only beside another criterion.
TEST(StatsAccumulatorTest, CalibrationCriterionNamesTheFailingSeries) {
  using S = task::CalibrationState;
  struct Case {
    const char* name;
    std::vector<std::pair<S, std::string>> states;  // per series A, B: state and first uncovered instant
    std::string value;
    bool pass;
  };
  const std::vector<Case> cases = {
      {"both covered", {{S::kValid, ""}, {S::kValid, ""}}, "2/2 有效", true},
      {"one without a certificate", {{S::kValid, ""}, {S::kNone, ""}}, "1/2 有效 (B 无证书)", false},
      {"expired inside the period", {{S::kExpired, "2022-3-05 08:10:01"}, {S::kValid, ""}},
       "1/2 有效 (A 已过期 2022-3-05 08:10:01)", false},
      {"calibrated after the first reading", {{S::kValid, ""}, {S::kNotYet, "2022-3-05 08:00:00"}},
       "1/2 有效 (B 未生效 2022-3-05 08:00:00)", false},
  };
  task::TaskProtocol p;
  p.Probes_min = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Accumulate(p);
    ASSERT_EQ(r.Series.size(), c.states.size());
    for (size_t i = 0; i < c.states.size(); ++i) {
      r.Series[i].Cal.State = c.states[i].first;
      r.Series[i].Cal.Uncovered = c.states[i].second;
    }
    task::Judge(r);
    ASSERT_EQ(r.criteria.back().Key, "Calibration");
    EXPECT_EQ(r.criteria.back().Value, c.value);
    EXPECT_EQ(r.criteria.back().Pass, c.pass);
  }
  // No criterion, no calibration criterion either: the verdict stays "未判定".
  auto none = Accumulate({});
  EXPECT_TRUE(none.criteria.empty());
  EXPECT_EQ(none.Verdict, "未判定");
  // No series: the criterion is there, failing, with no value.
  task::StatsResult empty;
  empty.protocol = p;
  task::Judge(empty);
  ASSERT_EQ(empty.criteria.back().Key, "Calibration");
  EXPECT_EQ(empty.criteria.back().Value, "-");
  EXPECT_FALSE(empty.criteria.back().Pass);
}

TEST(StatsAccumulatorTest, FigureTextsRoundAsPrinted) {
  EXPECT_EQ(task::FigureText(task::FigureCell::Number(70.20999999999999), 2, "℃"), "70.21 ℃");
  EXPECT_EQ(task::FigureText(task::FigureCell::Number(2.675), 2), "2.68");
  EXPECT_EQ(task::FigureText(task::FigureCell::Number(-0.001), 2), "0.00");
  EXPECT_EQ(task::FigureText(task::FigureCell::Null(), 2, "℃"), "-");
  EXPECT_EQ(task::FigureText(task::FigureCell::Integer(12), 0, "条"), "12 条");
  EXPECT_DOUBLE_EQ(task::RoundTo(70.20999999999999, 1), 70.2);
  EXPECT_EQ(task::DurationText(59), "59 秒");
  EXPECT_EQ(task::DurationText(4200), "4200 秒 (1小时10分)");
  EXPECT_EQ(task::DurationText(90061), "90061 秒 (1天1小时1分1秒)");
}

}  // namespace
}  // namespace tasktest

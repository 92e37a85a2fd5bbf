// /TaskData/Series and /UserTaskData/Series: compact arrays of a task's series for charts, with the
// thinning to a width that keeps every column's extremes, and the usual checks and envelopes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "task/series.h"
#include "task_fixture.h"
#include "util/json.h"
#include "util/time.h"

namespace tasktest {
namespace {

using task::SeriesPoints;
using task::ThinSeries;

class SeriesTest : public TaskTest {};

// The parse result is dereferenced without a check, so pass only well-formed times.
int64_t Unix(const std::string& text) { return util::Time::ParseSql(text)->UnixSeconds(); }

// The rows go in with neither their serial numbers nor their times in order, so the sorted answer
// can't be an accident of insertion.
TEST_F(SeriesTest, ArraysInTimeOrderPerSeries) {
  const std::string id = NewTask("曲线");
  AddRow(id, "SN-B", 2, 5.5, 61.2, "2024-03-05 08:10:00");
  AddRow(id, "SN-A", 1, 4.1, 60.0, "2024-03-05 08:05:00");
  AddRow(id, "SN-A", 1, 3.9, 59.5, "2024-03-05 08:00:00");
  AddRow(id, "SN-B", 2, 6.0, 62.0, "2024-03-05 08:00:00");
  // Written as SQL to get NULLs into the table. The reading without a temperature keeps its place
  // with a null in T_t, while the one without a time is dropped, which leaves SN-A with 3 points
  // out of 4 rows.
  ASSERT_TRUE(db::Exec(ctx().db(), "INSERT INTO `Z_TaskData_" + id + "` (t_sn, t_id, t_t, t_rh, t_time) VALUES ('SN-A', 1, NULL, 58, '2024-03-05 08:15:00'), ('SN-A', 1, 1, 1, NULL)", {}));

  const auto r = Admin("/TaskData/Series", {{"T_task_id", id}});
  ASSERT_EQ(r["Code"], 200) << r.dump();
  EXPECT_EQ(r["Msg"], "ok!");
  const auto& s = r["Data"]["Series"];
  ASSERT_EQ(s.size(), 2u) << r.dump();
  EXPECT_EQ(s[0]["T_sn"], "SN-A");
  EXPECT_EQ(s[0]["T_id"], 1);
  EXPECT_EQ(s[0]["N"], 3);  // the row without a time is left out
  EXPECT_EQ(s[0]["Time"], util::Json::array({Unix("2024-03-05 08:00:00"), Unix("2024-03-05 08:05:00"),
                                              Unix("2024-03-05 08:15:00")}));
  // The arrays run in parallel: index 2 is 08:15 in Time, null here and 58.0 in T_rh.
  EXPECT_EQ(s[0]["T_t"], util::Json::parse("[3.9, 4.1, null]"));
  EXPECT_EQ(s[0]["T_rh"], util::Json::parse("[59.5, 60.0, 58.0]"));
  EXPECT_EQ(s[1]["T_sn"], "SN-B");
  EXPECT_EQ(s[1]["T_t"], util::Json::parse("[6.0, 5.5]"));

  // Selection in the order asked, and the time window.
  const auto sel = Admin("/TaskData/Series", {{"T_task_id", id}, {"T_sn_list", "SN-B,SN-A"},
                                             {"Time_start", "2024-03-05 08:05:00"}});
  ASSERT_EQ(sel["Code"], 200);
  ASSERT_EQ(sel["Data"]["Series"].size(), 2u);
  EXPECT_EQ(sel["Data"]["Series"][0]["T_sn"], "SN-B");
  // The window starts at 08:05 and includes that moment: SN-B keeps only its 08:10 reading, SN-A
  // keeps 08:05 and 08:15.
  EXPECT_EQ(sel["Data"]["Series"][0]["N"], 1);
  EXPECT_EQ(sel["Data"]["Series"][1]["N"], 2);

  const auto empty = Admin("/TaskData/Series", {{"T_task_id", NewTask("空")}});
  EXPECT_EQ(empty["Code"], 200);
  EXPECT_EQ(empty["Data"]["Series"], util::Json::array());
}

TEST_F(SeriesTest, ThinningKeepsEachColumnsExtremes) {
  // A pure case: 100 readings over 10 columns; each column of 10 readings has its own extremes.
  SeriesPoints s;
  // Because 101 is prime, the 100 temperatures are all different, so each column has exactly one
  // lowest and one highest reading and losing either shows.
  for (int i = 0; i < 100; ++i) {
    s.Time.push_back(1000 + i);
    s.T10.push_back((i * 37) % 101);
    s.RH10.push_back(500 + (i * 11) % 23);
  }
  const SeriesPoints all = s;
  // The span of 100 seconds over 10 columns gives 10 seconds each, so column 3 holds the times
  // 1030 to 1039, which are the readings 30 to 39.
  ThinSeries(s, 1000, 1099, 10);
  // Four points for each column leave room for the lowest and the highest of both temperature and
  // humidity.
  EXPECT_LE(s.Time.size(), 40u);
  EXPECT_TRUE(std::is_sorted(s.Time.begin(), s.Time.end()));
  for (int col = 0; col < 10; ++col) {
    SCOPED_TRACE(col);
    // The starting values lie outside the readings' range of 0 to 100, so a column of which
    // nothing was kept fails both comparisons.
    int32_t lo = 1 << 30, hi = -1, kept_lo = 1 << 30, kept_hi = -1;
    for (int i = col * 10; i < col * 10 + 10; ++i) lo = std::min(lo, *all.T10[i]), hi = std::max(hi, *all.T10[i]);
    for (size_t k = 0; k < s.Time.size(); ++k)
      if ((s.Time[k] - 1000) / 10 == col) kept_lo = std::min(kept_lo, *s.T10[k]), kept_hi = std::max(kept_hi, *s.T10[k]);
    EXPECT_EQ(kept_lo, lo);
    EXPECT_EQ(kept_hi, hi);
  }
  // Few readings stay as they are.
  SeriesPoints few;
  // Three readings are fewer than the 8 points that two columns may hold, so nothing is thinned, a
  // missing humidity included.
  few.Time = {1, 2, 3};
  few.T10 = {1, 2, 3};
  few.RH10 = {std::nullopt, 2, 3};
  ThinSeries(few, 1, 3, 2);
  EXPECT_EQ(few.Time.size(), 3u);

  // Over HTTP: a day of minute readings to 50 columns; the extremes survive.
  const std::string id = NewTask("细化");
  // All 1440 rows go into one statement, which spares a round trip for each.
  std::string sql = "INSERT INTO `Z_TaskData_" + id + "` (t_sn, t_id, t_t, t_rh, t_time) VALUES ";
  for (int i = 0; i < 1440; ++i) {
    char row[128];
    // Ordinary readings stay between 4.0 and 4.9. The two spikes, 30.0 at 11:40 and -5.0 at 15:00,
    // are single readings that a plain sampling of every n-th row could miss.
    const double t = i == 700 ? 30.0 : (i == 900 ? -5.0 : 4.0 + (i % 10) / 10.0);
    std::snprintf(row, sizeof row, "%s('SN-T', 1, %.1f, 55, '2024-03-05 %02d:%02d:00')", i ? "," : "", t, i / 60, i % 60);
    sql += row;
  }
  ASSERT_TRUE(db::Exec(ctx().db(), sql, {}));
  const auto r = Admin("/TaskData/Series", {{"T_task_id", id}, {"Width", "50"}});
  ASSERT_EQ(r["Code"], 200) << r.dump().substr(0, 300);
  const auto& one = r["Data"]["Series"][0];
  // N counts the readings before thinning; the arrays hold what is left, at most 50 times 4
  // points.
  EXPECT_EQ(one["N"], 1440);
  EXPECT_LE(one["Time"].size(), 200u);
  EXPECT_GE(one["Time"].size(), 50u);
  const auto& ts = one["T_t"];
  EXPECT_NE(std::find(ts.begin(), ts.end(), util::Json(30.0)), ts.end());
  EXPECT_NE(std::find(ts.begin(), ts.end(), util::Json(-5.0)), ts.end());
}

TEST_F(SeriesTest, ChecksAndOwnership) {
  const std::string mine = NewTask("我的", kUserUuid);
  const std::string other = NewTask("别人的", "c0000000-0000-4000-8000-000000000003");
  AddRow(mine, "SN-U", 1, 5, 50, "2024-03-05 08:00:00");
  AddRow(other, "SN-O", 1, 5, 50, "2024-03-05 08:00:00");

  const auto own = AsUser("/UserTaskData/Series", {{"T_task_id", mine}});
  ASSERT_EQ(own["Code"], 200) << own.dump();
  EXPECT_EQ(own["Data"]["Series"][0]["T_sn"], "SN-U");

  // The codes tell the refusals apart: 201 for a task that can't be addressed, 202 for a bad
  // parameter, 302 for a token of the wrong kind. Another user's task gets the same answer as one
  // that doesn't exist.
  struct Case {
    const char* route;
    bool as_admin;
    httplib::Params params;
    int code;
    const char* msg;
  };
  const Case cases[] = {
      {"/UserTaskData/Series", false, {{"T_task_id", other}}, 201, "T_task_id 错误!"},
      {"/TaskData/Series", true, {{"T_task_id", "nosuchtask00"}}, 201, "T_task_id 错误!"},
      {"/TaskData/Series", true, {{"T_task_id", mine}, {"Width", "abc"}}, 202, "Width 错误!"},
      {"/TaskData/Series", true, {{"T_task_id", mine}, {"Width", "0"}}, 202, "Width 错误!"},
      {"/TaskData/Series", true, {{"T_task_id", mine}, {"Width", "20001"}}, 202, "Width 错误!"},
      {"/TaskData/Series", false, {{"T_task_id", mine}}, 302, "请重新登录!"},  // a user token on the admin route
      {"/UserTaskData/Series", true, {{"T_task_id", mine}}, 302, "请重新登录!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.msg);
    const auto r = c.as_admin ? Admin(c.route, c.params) : AsUser(c.route, c.params);
    EXPECT_EQ(r["Code"], c.code) << r.dump();
    EXPECT_EQ(r["Msg"], c.msg);
    EXPECT_TRUE(r["Data"].is_null());
  }
}

}  // namespace
}  // namespace tasktest

// The continuity check: the walk's outcomes row by row (pure), the time texts, and the endpoint.
#include <chrono>
#include <sstream>

#include "task/check.h"
#include "task_fixture.h"
#include "util/json.h"

namespace tasktest {
namespace {

using Json = util::Json;

// "2022-3-05 08:MM" for minute offsets from 08:00 (hours roll over).
std::string At(int minutes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2022-3-05 %02d:%02d", 8 + minutes / 60, minutes % 60);
  return buf;
}

std::vector<std::string> Series(const std::vector<int>& minutes) {
  std::vector<std::string> out;
  for (int m : minutes) out.push_back(At(m));
  return out;
}

task::SeriesCheck Want(int64_t n, int64_t b, std::string start, std::string end, int32_t result, std::string str = "",
                       std::string gap_start = "", int64_t defect = 0) {
  task::SeriesCheck w;
  w.T_sn = "A1";
  w.T_id = 1;
  w.T_unm = n;
  w.T_time_interval = b;
  w.Time_start = std::move(start);
  w.Time_end = std::move(end);
  w.Result = result;
  w.Result_str = std::move(str);
  w.Result_Time_start = std::move(gap_start);
  w.Result_Time_defect = defect;
  return w;
}

std::string Gap(const std::string& t, int64_t g, const std::string& tail = "") {
  return "开始时间：" + t + "  离下一条时间间隔:" + std::to_string(g) + "秒" + tail;
}
const std::string kShorter = "，间隔小于时间间隔，不能自动补充";
const std::string kOver30 = "，相差时间大于30分钟，不能自动补充";
std::string FirstInterval(int64_t b) {
  return "数据异常（数据的第一个时间与第二个时间相差 " + std::to_string(b) + "秒）,必须大于60秒，小于30分钟";
}

TEST(CheckSeries, OutcomesRowByRow) {
  const std::string too_few = "数据量太少 必须大于 2条以上！";
  // Seconds from 0001-01-01 00:00 (an unreadable time) to 2022-03-05 08:00.
  using namespace std::chrono;
  const int64_t from_year_one =
      duration_cast<seconds>(sys_days{year{2022} / 3 / 5} - sys_days{year{1} / 1 / 1}).count() + 8 * 3600;

  struct Case {
    const char* name;
    std::vector<std::string> times;
    task::SeriesCheck want;
  };
  const std::vector<Case> cases = {
      {"worked example", Series({0, 5, 10, 20}),
       Want(4, 300, At(0), At(20), 201, Gap(At(10), 600), At(10), 600)},
      {"continuous", Series({0, 5, 10, 15, 20}), Want(5, 300, At(0), At(20), 200)},
      {"no rows", {}, Want(0, 0, "", "", 202, too_few)},
      {"two rows", Series({0, 5}), Want(2, 0, "", "", 202, too_few)},
      {"first interval 60 accepted", Series({0, 1, 2}), Want(3, 60, At(0), At(2), 200)},
      {"first interval 1800 accepted", Series({0, 30, 60}), Want(3, 1800, At(0), At(60), 200)},
      {"first interval 0 (same minute)", Series({0, 0, 5}), Want(3, 0, At(0), At(5), 202, FirstInterval(0))},
      {"first interval 1860", Series({0, 31, 62}), Want(3, 1860, At(0), At(62), 202, FirstInterval(1860))},
      {"gap of 1800 after 300", Series({0, 5, 35}), Want(3, 300, At(0), At(35), 201, Gap(At(5), 1800), At(5), 1800)},
      {"gap of 1860 after 300", Series({0, 5, 36}), Want(3, 300, At(0), At(36), 202, Gap(At(5), 1860, kOver30))},
      {"first irregularity only", Series({0, 5, 10, 20, 140, 145}),
       Want(6, 300, At(0), At(145), 201, Gap(At(10), 600), At(10), 600)},
      {"shorter interval", Series({0, 10, 15}), Want(3, 600, At(0), At(15), 202, Gap(At(10), 300, kShorter))},
      {"same minute later", Series({0, 5, 5}), Want(3, 300, At(0), At(5), 202, Gap(At(5), 0, kShorter))},
      {"shorter after a regular stretch", Series({0, 5, 10, 15, 18}),
       Want(5, 300, At(0), At(18), 202, Gap(At(15), 180, kShorter))},
      {"row without a time sorts first", {"", At(0), At(5)},
       Want(3, from_year_one, "", At(5), 202, FirstInterval(from_year_one))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = task::CheckSeries("A1", 1, c.times);
    EXPECT_EQ(task::ToJson(got), task::ToJson(c.want));
  }
}

TEST(CheckSeries, FirstIntervalBoundsInSeconds) {
  // Minute texts cannot express 59 or 1801; the walk itself works on seconds.
  struct Case {
    int64_t b;
    int32_t result;
  };
  for (const Case& c : std::vector<Case>{{59, 202}, {60, 200}, {1800, 200}, {1801, 202}}) {
    SCOPED_TRACE(c.b);
    task::SeriesWalker w("A1", 1);
    for (int i = 0; i < 4; ++i) w.AddAt("t" + std::to_string(i), 1000000 + i * c.b);
    const auto r = w.Finish();
    EXPECT_EQ(r.Result, c.result);
    EXPECT_EQ(r.T_time_interval, c.b);
    EXPECT_EQ(r.Result_str, c.result == 200 ? "" : FirstInterval(c.b));
  }
  // A later gap of exactly 1800 s is fillable, 1801 s is not.
  for (const int64_t g : {int64_t{1800}, int64_t{1801}}) {
    task::SeriesWalker w("A1", 1);
    w.AddAt("a", 0);
    w.AddAt("b", 300);
    w.AddAt("c", 300 + g);
    const auto r = w.Finish();
    EXPECT_EQ(r.Result, g == 1800 ? 201 : 202);
    EXPECT_EQ(r.Result_str, Gap("b", g, g == 1800 ? "" : kOver30));
  }
}

TEST(CheckSeries, TimeTexts) {
  const auto base = task::ParseMinuteTime("2022-3-05 08:10");
  ASSERT_TRUE(base);
  struct Case {
    const char* text;
    std::optional<int64_t> offset;  // from 2022-3-05 08:10; absent = unreadable
  };
  for (const Case& c : std::vector<Case>{{"2022-03-05 08:10", 0},
                                         {"2022-3-5 8:10", 0},
                                         {"2022-3-06 08:10", 86400},
                                         {"2024-2-29 08:10", int64_t{726} * 86400},
                                         {"2022-2-29 00:00", std::nullopt},
                                         {"2022-13-01 00:00", std::nullopt},
                                         {"2022-3-05 24:00", std::nullopt},
                                         {"2022-3-05 08:1", std::nullopt},
                                         {"2022-3-05 08:10:00", std::nullopt},
                                         {"22-3-05 08:10", std::nullopt},
                                         {"0000-0-00 00:00", std::nullopt},
                                         {"", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    const auto got = task::ParseMinuteTime(c.text);
    EXPECT_EQ(got.has_value(), c.offset.has_value());
    if (got && c.offset) {
      EXPECT_EQ(*got - *base, *c.offset);
    }
  }
  EXPECT_EQ(task::MinuteTimeSeconds("bad"), task::MinuteTimeSeconds("0001-1-01 00:00"));
}

class CheckTest : public TaskTest {};

TEST_F(CheckTest, EndpointChecksEachExactSeries) {
  const std::string id = NewTask("检查");
  EXPECT_EQ(Admin("/TaskData/Check", {{"T_task_id", id}}), Json::parse(R"({"Code":200,"Msg":"ok!","Data":null})"));
  EXPECT_EQ(Admin("/TaskData/Check", {{"T_task_id", "nosuchtask00"}}),
            Json::parse(R"({"Code":201,"Msg":"T_task_id 错误!","Data":null})"));

  // Worked example on 123 (member 1); A1234 (also member 1) is its own, continuous series; member 2
  // has a row without a time.
  for (const char* t : {"2022-03-05 08:00:00", "2022-03-05 08:05:00", "2022-03-05 08:10:00", "2022-03-05 08:20:00"})
    ASSERT_TRUE(task::Add_TaskData(ctx().db(), id, "123", "1", "1", "1", t));
  for (const char* t : {"2022-03-05 08:01:00", "2022-03-05 08:02:00", "2022-03-05 08:03:00"})
    ASSERT_TRUE(task::Add_TaskData(ctx().db(), id, "A1234", "1", "1", "1", t));
  EXPECT_EQ(Admin("/TaskData/Add", {{"T_task_id", id}, {"T_sn", "B7"}, {"T_id", "2"}})["Code"], 200);
  for (const char* t : {"2022-03-05 08:00:00", "2022-03-05 08:05:00"})
    ASSERT_TRUE(task::Add_TaskData(ctx().db(), id, "B7", "2", "1", "1", t));

  const auto r = Admin("/TaskData/Check", {{"T_task_id", id}});
  ASSERT_EQ(r["Code"], 200);
  ASSERT_EQ(r["Data"].size(), 3u) << r.dump();
  Json by_sn = Json::object();
  for (const auto& s : r["Data"]) by_sn[s["T_sn"].get<std::string>()] = s;
  EXPECT_EQ(by_sn["123"], Json::parse(R"({"T_sn":"123","T_id":1,"T_unm":4,"T_time_interval":300,
      "Time_start":"2022-3-05 08:00","Time_end":"2022-3-05 08:20","Result":201,
      "Result_str":"开始时间：2022-3-05 08:10  离下一条时间间隔:600秒",
      "Result_Time_start":"2022-3-05 08:10","Result_Time_defect":600})"));
  EXPECT_EQ(by_sn["A1234"]["Result"], 200);
  EXPECT_EQ(by_sn["A1234"]["T_unm"], 3);
  EXPECT_EQ(by_sn["A1234"]["T_time_interval"], 60);
  EXPECT_EQ(by_sn["B7"]["T_unm"], 3);
  EXPECT_EQ(by_sn["B7"]["Time_start"], "");
  EXPECT_EQ(by_sn["B7"]["Result"], 202);
  EXPECT_EQ(r["Data"][2]["T_sn"], "B7");  // series by member number
  // The check changes nothing.
  EXPECT_EQ(Rows(id), 10);
}

// The check as it was made before it read the table in one pass: the series list, then one read
// per series, each walked on its own. The one-pass check must answer exactly the same.
std::pair<Json, std::string> PerSeriesCheck(const std::string& id) {
  std::vector<task::SeriesCheck> out;
  std::string trace;
  const auto series = task::Read_TaskData_ById_ClassList(Srv().ctx().db(), id);
  EXPECT_TRUE(series);
  for (const auto& s : series.value_or({})) {
    task::SeriesWalker w(s.T_sn, s.T_id);
    const auto rows = task::Read_TaskData_ById_List_(Srv().ctx().db(), id, s.T_sn, s.T_id);
    EXPECT_TRUE(rows);
    for (const auto& row : rows.value_or({})) w.Add(row.T_time);
    out.push_back(w.Finish());
    trace += w.trace();
  }
  return {task::ListJson(out), trace};
}

// Rows written as stored, NULLs included (the API cannot write a NULL serial or member number).
void Put(const std::string& id, const char* sn, const char* t_id, const char* time) {
  const auto v = [](const char* p) { return p ? db::Value(std::string(p)) : db::Value(); };
  ASSERT_TRUE(db::Exec(Srv().ctx().db(), "INSERT INTO `Z_TaskData_" + id + "` (t_sn, t_id, t_t, t_rh, t_time) VALUES (?, ?, 1, 1, ?)",
                       {v(sn), v(t_id), v(time)}));
}

TEST_F(CheckTest, OnePassOrderingEdges) {
  const std::string id = NewTask("次序");
  const auto rows = [&](const char* sn, const char* t_id, const std::vector<const char*>& times) {
    for (const char* t : times) Put(id, sn, t_id, t);
  };
  const char* k0800 = "2022-03-05 08:00:00";
  const char* k0805 = "2022-03-05 08:05:00";
  const char* k0810 = "2022-03-05 08:10:00";
  const char* k0815 = "2022-03-05 08:15:00";
  // Member 1: serials that tie on the member number, out of order, and letter-case / trailing-space
  // variants of one serial (one series, named by its earliest row), rows stored out of time order.
  rows("zeta", "1", {k0810, k0800, k0805});
  rows("Beta", "1", {k0800, k0805});
  rows("alpha", "1", {k0805, k0815});
  rows("ALPHA", "1", {k0800});
  rows("alpha ", "1", {k0810});
  rows("bêta", "1", {k0815, k0810});  // not ASCII, yet equal to Beta in the collation
  // Member 2: a series whose rows have no time at all, and one with duplicate times.
  rows("N1", "2", {nullptr, nullptr, nullptr});
  rows("D1", "2", {k0800, k0800, k0805, k0805, k0810});
  // Member 0 and NULLs: a NULL member number is listed as 0 with the rows of (serial, 0); a NULL
  // serial as "" with the rows of ("", member).
  rows("Z0", "0", {k0800, k0805, k0810});
  rows("Z0", nullptr, {k0800});
  rows("Q9", nullptr, {k0800, k0805, k0810});  // listed, but (Q9, 0) has no rows
  rows(nullptr, "3", {k0800, k0805, k0810});
  rows("", "3", {k0800, k0805, k0810, k0815});
  rows(nullptr, nullptr, {k0800});
  // Member -1 sorts before 0; member 10 after 2.
  rows("M", "-1", {k0800, k0805, k0810});
  rows("M", "10", {k0800, k0810, k0815});

  const auto [want, want_trace] = PerSeriesCheck(id);
  ::testing::internal::CaptureStderr();
  const auto got = Admin("/TaskData/Check", {{"T_task_id", id}});
  // The check's trace lines (other lines of the request, such as the token check's, left out).
  std::string trace;
  {
    std::istringstream captured(::testing::internal::GetCapturedStderr());
    for (std::string line; std::getline(captured, line);)
      if (line.rfind("formatTime_x", 0) == 0 || line.rfind("开始时间：", 0) == 0) trace += line + "\n";
  }
  ASSERT_EQ(got["Code"], 200);
  EXPECT_EQ(got["Data"], want);
  EXPECT_EQ(trace, want_trace);

  // The rules, spelled out.
  std::vector<std::string> order;
  for (const auto& s : got["Data"]) order.push_back(s["T_sn"].get<std::string>() + "/" + std::to_string(s["T_id"].get<int>()));
  const std::vector<std::string> want_order = {"/0",      "Q9/0",   "Z0/0",   "M/-1", "Z0/0", "alpha/1", "Beta/1",
                                               "zeta/1", "D1/2", "N1/2", "/3",   "/3",   "M/10"};
  EXPECT_EQ(order, want_order);
  Json by = Json::object();
  for (const auto& s : got["Data"]) by[s["T_sn"].get<std::string>() + "/" + std::to_string(s["T_id"].get<int>())] = s;
  EXPECT_EQ(by["alpha/1"]["T_unm"], 4);  // alpha, ALPHA, "alpha " together, in time order
  EXPECT_EQ(by["alpha/1"]["Result"], 200);
  EXPECT_EQ(by["alpha/1"]["Time_start"], "2022-3-05 08:00");
  EXPECT_EQ(by["zeta/1"]["Result"], 200);  // stored out of order, walked in time order
  EXPECT_EQ(by["N1/2"]["Time_start"], "");
  EXPECT_EQ(by["N1/2"]["Result_str"], FirstInterval(0));
  EXPECT_EQ(by["D1/2"]["Result_str"], FirstInterval(0));
  EXPECT_EQ(by["Q9/0"]["T_unm"], 0);
  EXPECT_EQ(by["Q9/0"]["Result_str"], "数据量太少 必须大于 2条以上！");
  EXPECT_EQ(by["Beta/1"]["T_unm"], 4);  // Beta and bêta together
  EXPECT_EQ(by["Beta/1"]["Result"], 200);
  EXPECT_EQ(got["Data"][10], got["Data"][11]);  // the NULL serial of member 3 reads the rows of ""
  EXPECT_EQ(got["Data"][10]["T_unm"], 4);
  EXPECT_EQ(got["Data"][2], got["Data"][4]);  // (Z0, NULL) reads the rows of (Z0, 0)
}

}  // namespace
}  // namespace tasktest

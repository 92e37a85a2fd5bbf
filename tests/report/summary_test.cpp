// The summary the exports add on request: the workbook's second sheet "统计" (cells and the line
// chart, read from the file's XML) and the curve helpers. The writers are called directly on a
// task table of a real database; the route parameter is covered with the export tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "account/account_model.h"
#include "db/mapper.h"
#include "db/mysql.h"
#include "report/export_controller.h"
#include "report/summary.h"
#include "report_fixture.h"
#include "support/test_env.h"
#include "task/origin.h"
#include "task/stats.h"
#include "task/task_data_model.h"
#include "task/task_model.h"
#include "util/random.h"
#include "util/wall_time.h"

namespace {

using report_test::Quote;
using report_test::RunCommand;

constexpr const char* kTask = "SummaryTask1";

testenv::TestServer& Srv() {
  static testenv::TestServer* srv = new testenv::TestServer("kt_summary", 7);
  return *srv;
}

std::string Unescape(std::string s) {
  static const std::pair<std::string, std::string> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : kEntities)
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

// Cells ("A1" -> text) of one sheet of a workbook; numbers as written in the XML.
std::map<std::string, std::string> SheetCells(const std::string& xlsx, int sheet) {
  std::map<std::string, std::string> out;
  const auto xml = RunCommand("unzip -p " + Quote(xlsx) + " xl/worksheets/sheet" + std::to_string(sheet) + ".xml");
  static const std::regex cell(R"re(<c r="([A-Z]+[0-9]+)"([^>]*?)(?:/>|>([\s\S]*?)</c>))re");
  static const std::regex value(R"(<v>([\s\S]*?)</v>|<t[^>]*>([\s\S]*?)</t>)");
  for (std::sregex_iterator it(xml.out.begin(), xml.out.end(), cell), end; it != end; ++it) {
    const std::string body = (*it)[3];
    std::smatch m;
    if (std::regex_search(body, m, value)) out[(*it)[1]] = Unescape(m[1].matched ? m[1].str() : m[2].str());
  }
  return out;
}

std::string ColName(int c) {
  std::string s;
  for (++c; c > 0; c = (c - 1) / 26) s.insert(s.begin(), char('A' + (c - 1) % 26));
  return s;
}

// The value under header `key` in row `row` of a table whose header is in row `header_row`.
std::string Under(const std::map<std::string, std::string>& cells, int header_row, const std::string& key, int row) {
  for (int c = 0; c < 60; ++c) {
    const auto h = cells.find(ColName(c) + std::to_string(header_row));
    if (h != cells.end() && h->second == key) {
      const auto v = cells.find(ColName(c) + std::to_string(row));
      return v == cells.end() ? "<none>" : v->second;
    }
  }
  return "<no column " + key + ">";
}

// The first row from `from` on whose column A reads `text`; 0 when none does.
int RowWhere(const std::map<std::string, std::string>& cells, const std::string& text, int from) {
  for (int row = from; row < 2000; ++row) {
    const auto it = cells.find("A" + std::to_string(row));
    if (it != cells.end() && it->second == text) return row;
  }
  return 0;
}

// The value in column B of the row labelled `label` in A.
std::string Beside(const std::map<std::string, std::string>& cells, const std::string& label) {
  const int row = RowWhere(cells, label, 1);
  if (!row) return "<no row " + label + ">";
  const auto it = cells.find("B" + std::to_string(row));
  return it == cells.end() ? "<none>" : it->second;
}

// The reference of the cell under header `key` in row `row`, "" when there is no such column.
std::string RefUnder(const std::map<std::string, std::string>& cells, int header_row, const std::string& key, int row) {
  for (int c = 0; c < 60; ++c) {
    const auto h = cells.find(ColName(c) + std::to_string(header_row));
    if (h != cells.end() && h->second == key) return ColName(c) + std::to_string(row);
  }
  return "";
}

// The number format code of a cell ("General" without one), through the styles part.
std::string NumberFormatOf(const std::string& xlsx, int sheet, const std::string& ref) {
  const auto xml = RunCommand("unzip -p " + Quote(xlsx) + " xl/worksheets/sheet" + std::to_string(sheet) + ".xml").out;
  std::smatch m;
  if (!std::regex_search(xml, m, std::regex("<c r=\"" + ref + "\"[^>]*?\\bs=\"(\\d+)\""))) return "General";
  const int xf = std::stoi(m[1]);
  const auto styles = RunCommand("unzip -p " + Quote(xlsx) + " xl/styles.xml").out;
  const size_t xfs = styles.find("<cellXfs");
  std::vector<int> ids;
  static const std::regex xf_re(R"re(<xf numFmtId="(\d+)")re");
  for (std::sregex_iterator it(styles.begin() + xfs, styles.end(), xf_re), end; it != end; ++it)
    ids.push_back(std::stoi((*it)[1]));
  if (xf >= static_cast<int>(ids.size())) return "?";
  if (!std::regex_search(styles, m, std::regex("<numFmt numFmtId=\"" + std::to_string(ids[xf]) + "\" formatCode=\"([^\"]*)\"")))
    return ids[xf] == 0 ? "General" : "builtin " + std::to_string(ids[xf]);
  return m[1];
}

// The width of column `col` (1-based) as stored in the sheet.
double ColumnWidth(const std::string& xlsx, int sheet, int col) {
  const auto xml = RunCommand("unzip -p " + Quote(xlsx) + " xl/worksheets/sheet" + std::to_string(sheet) + ".xml").out;
  static const std::regex col_re(R"re(<col min="(\d+)" max="(\d+)" width="([0-9.]+)")re");
  for (std::sregex_iterator it(xml.begin(), xml.end(), col_re), end; it != end; ++it)
    if (std::stoi((*it)[1]) <= col && col <= std::stoi((*it)[2])) return std::stod((*it)[3]);
  return 0;
}

// The task's own row: the summary's signature block reads the record it heads.
void EnsureTaskRow(const char* id) {
  auto& ctx = Srv().ctx();
  if (db::Count(ctx.db(), task::TaskTable(), db::Cond::Eq("T_task_id", std::string(id))).value_or(0) > 0) return;
  task::Task t;
  t.T_task_id = id;
  t.T_name = id;
  ASSERT_TRUE(db::Insert(ctx.db(), task::TaskTable(), t));
}

class SummaryTest : public report_test::WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    auto& ctx = Srv().ctx();
    ASSERT_TRUE(task::CREATE_TaskData(ctx.db(), kTask));
    EnsureTaskRow(kTask);
    // A1 (member 1): 2.0 4.0 8.0 6.0 °C; B2 (member 2): -1.5 3.5 3.5 °C, B2 without 08:20.
    const std::vector<std::tuple<const char*, int, double, double, const char*>> rows = {
        {"A1", 1, 2.0, 50.0, "2022-03-05 08:00:00"}, {"A1", 1, 4.0, 52.0, "2022-03-05 08:05:00"},
        {"A1", 1, 8.0, 54.0, "2022-03-05 08:10:00"}, {"A1", 1, 6.0, 60.0, "2022-03-05 08:20:00"},
        {"B2", 2, -1.5, 40.0, "2022-03-05 08:00:00"}, {"B2", 2, 3.5, 41.0, "2022-03-05 08:05:00"},
        {"B2", 2, 3.5, 45.5, "2022-03-05 08:10:00"},
    };
    for (const auto& [sn, id, t, rh, time] : rows)
      ASSERT_TRUE(db::Exec(ctx.db(), std::string("INSERT INTO `Z_TaskData_") + kTask +
                                         "` (t_sn, t_id, t_t, t_rh, t_time) VALUES (?, ?, ?, ?, ?)",
                           {sn, int64_t{id}, t, rh, time}));
  }

  static report::ExportSelection Selection() { return {kTask, {"A1", "B2"}, "", ""}; }
};

TEST_F(SummaryTest, WorkbookSecondSheetWithStatisticsAndChart) {
  report::SummaryRequest req{"冷库验证", {}, "张工"};
  req.protocol.T_max = 7;
  const auto r = report::WriteTaskXlsx(Srv().ctx().db(), Selection(), "ofile/s.xlsx", &req);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.rows, 7u);

  const auto names = RunCommand("unzip -p ofile/s.xlsx xl/workbook.xml").out;
  EXPECT_NE(names.find(R"(<sheet name="Sheet1" sheetId="1")"), std::string::npos) << names;
  EXPECT_NE(names.find(R"(<sheet name="统计" sheetId="2")"), std::string::npos) << names;
  // The data sheet: header and seven rows in A to E, the source column's header in F1 and no F
  // cell on these extracted rows.
  const auto data = SheetCells("ofile/s.xlsx", 1);
  EXPECT_EQ(data.size(), 8u * 5 + 1);
  EXPECT_EQ(data.at("F1"), "来源");

  const auto cells = SheetCells("ofile/s.xlsx", 2);
  // The series table under the catalogue's titles and units, below the identity, the criteria and
  // the probes.
  const int series = RowWhere(cells, "SN", 1);
  ASSERT_GT(series, 0);
  EXPECT_GT(RowWhere(cells, "判定项", 1), 0);
  EXPECT_LT(RowWhere(cells, "判定项", 1), series);
  struct Want {
    const char* key;
    std::string a1, b2;
  };
  const std::vector<Want> wants = {
      {"SN", "A1", "B2"},
      {"编号", "1", "2"},
      {"读数 (条)", "4", "3"},
      {"最低温度 (℃)", "2", "-1.5"},
      {"最高温度 (℃)", "8", "3.5"},
      {"平均温度 (℃)", "5", "1.83"},
      {"温度标准差 (℃)", "2.24", "2.36"},
      {"MKT (℃)", "5.3", "2.15"},
      {"平均湿度 (%)", "54", "42.17"},
      {"温度超限 (秒)", "600", "0"},
      {"连续性", "有缺口(可补充)", "连续"},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.key);
    EXPECT_EQ(Under(cells, series, w.key, series + 1), w.a1);
    EXPECT_EQ(Under(cells, series, w.key, series + 2), w.b2);
  }
  EXPECT_EQ(Under(cells, series, "湿度超限 (秒)", series + 1), "<no column 湿度超限 (秒)>");  // no humidity limit
  // The task figures below, one to a row: title (unit) in A, the value in B.
  const std::vector<std::pair<const char*, std::string>> task = {
      {"读数总数 (条)", "7"},
      {"平均动力学温度 (MKT) (℃)", "4.1"},
      {"热点", "A1 (1)  8.0 ℃  2022-3-05 08:10:00"},
      {"冷点", "B2 (2)  -1.5 ℃  2022-3-05 08:00:00"},
      {"测点均值差 (℃)", "3.17"},
  };
  for (const auto& [label, want] : task) EXPECT_EQ(Beside(cells, label), want) << label;

  // Numbers carry the digits the PDF prints as their format; counts and members none.
  struct Format {
    std::string ref;
    const char* code;
  };
  const Format formats[] = {
      {RefUnder(cells, series, "平均温度 (℃)", series + 2), "0.00"},
      {RefUnder(cells, series, "最低温度 (℃)", series + 2), "0.0"},
      {RefUnder(cells, series, "MKT (℃)", series + 1), "0.00"},
      {RefUnder(cells, series, "读数 (条)", series + 1), "General"},
      {RefUnder(cells, series, "编号", series + 1), "General"},
      {"B" + std::to_string(RowWhere(cells, "测点均值差 (℃)", 1)), "0.00"},
  };
  for (const Format& f : formats) {
    SCOPED_TRACE(f.ref);
    EXPECT_EQ(NumberFormatOf("ofile/s.xlsx", 2, f.ref), f.code);
  }
  // The probes' time columns are wide enough for "2022-3-05 08:10:00".
  const int probes = RowWhere(cells, "序号", 1);
  for (const char* key : {"首条记录", "末条记录"}) {
    const std::string ref = RefUnder(cells, probes, key, probes);
    ASSERT_FALSE(ref.empty()) << key;
    EXPECT_GE(ColumnWidth("ofile/s.xlsx", 2, ref[0] - 'A' + 1), 20) << key;
  }

  // Curve data: one row per reading time, a gap where a series has no reading.
  EXPECT_EQ(Under(cells, 1, "记录时间", 5), "2022-3-05 08:20:00");
  EXPECT_EQ(Under(cells, 1, "A1 (℃)", 4), "8");
  EXPECT_EQ(Under(cells, 1, "B2 (℃)", 2), "-1.5");
  EXPECT_EQ(Under(cells, 1, "B2 (℃)", 5), "<none>");

  // A native line chart on the sheet, one series per logger, named by the header cells.
  const auto chart = RunCommand("unzip -p ofile/s.xlsx xl/charts/chart1.xml").out;
  EXPECT_NE(chart.find("<c:lineChart>"), std::string::npos);
  int chart_series = 0;
  for (size_t at = 0; (at = chart.find("<c:ser>", at)) != std::string::npos; ++at) ++chart_series;
  EXPECT_EQ(chart_series, 2);
  EXPECT_NE(chart.find("温度曲线"), std::string::npos);
  const auto rels = RunCommand("unzip -p ofile/s.xlsx xl/worksheets/_rels/sheet2.xml.rels").out;
  EXPECT_NE(rels.find("drawing"), std::string::npos);
}

// The workbook's summary is gathered from the rows it writes: a serial number listed twice, or in
// another case, streams its rows twice into the data sheet but counts them once, so the summary
// sheet is the one of the plain list (the time of making aside).
TEST_F(SummaryTest, WorkbookSummaryCountsEachRowOnce) {
  report::SummaryRequest req{"冷库验证", {}, "张工"};
  req.protocol.T_max = 7;
  ASSERT_TRUE(report::WriteTaskXlsx(Srv().ctx().db(), Selection(), "ofile/once.xlsx", &req).ok);
  const auto twice = report::WriteTaskXlsx(Srv().ctx().db(), {kTask, {"A1", "a1", "B2", "A1"}, "", ""}, "ofile/twice.xlsx", &req);
  ASSERT_TRUE(twice.ok) << twice.error;
  EXPECT_EQ(twice.rows, 7u + 4u + 4u);  // A1's rows three times in the data sheet
  auto summary = [](const std::string& path) {
    auto cells = SheetCells(path, 2);
    const int made = RowWhere(cells, "报告生成", 1);
    cells.erase("B" + std::to_string(made));
    return cells;
  };
  const auto once = summary("ofile/once.xlsx");
  EXPECT_EQ(summary("ofile/twice.xlsx"), once);
  const int probes = RowWhere(once, "序号", 1);
  ASSERT_GT(probes, 0);
  EXPECT_EQ(Under(once, probes, "SN", probes + 1) + " " + Under(once, probes, "读数 (条)", probes + 1), "A1 4");
}

TEST_F(SummaryTest, WorkbookWithoutSummaryOrSelection) {
  ASSERT_TRUE(report::WriteTaskXlsx(Srv().ctx().db(), Selection(), "ofile/plain.xlsx").ok);
  const auto list = RunCommand("unzip -l ofile/plain.xlsx").out;
  EXPECT_EQ(list.find("sheet2.xml"), std::string::npos);
  EXPECT_EQ(list.find("chart"), std::string::npos);

  // A selection without rows: the sheet says what it lists and the task has no readings.
  report::SummaryRequest req{"空", {}, "张工"};
  const auto r = report::WriteTaskXlsx(Srv().ctx().db(), {kTask, {"ZZ"}, "", ""}, "ofile/empty.xlsx", &req);
  ASSERT_TRUE(r.ok) << r.error;
  const auto cells = SheetCells("ofile/empty.xlsx", 2);
  const int series = RowWhere(cells, "SN", 1);
  ASSERT_GT(series, 0);
  EXPECT_EQ(cells.count("A" + std::to_string(series + 1)), 0u);
  EXPECT_EQ(Beside(cells, "读数总数 (条)"), "0");
  EXPECT_EQ(Beside(cells, "数据时段"), "无数据");
  EXPECT_EQ(RunCommand("unzip -l ofile/empty.xlsx").out.find("chart"), std::string::npos);
}

int Pages(const std::string& pdf) {
  const auto r = RunCommand("pdfinfo " + Quote(pdf) + " 2>&1").out;
  std::smatch m;
  static const std::regex pages(R"(Pages:\s+(\d+))");
  return std::regex_search(r, m, pages) ? std::stoi(m[1]) : -1;
}

std::string PageText(const std::string& pdf, int page) {
  const std::string n = std::to_string(page);
  return RunCommand("pdftotext -layout -f " + n + " -l " + n + " " + Quote(pdf) + " - 2>&1").out;
}

TEST_F(SummaryTest, PdfSummaryPagesBeforeTheTable) {
  REQUIRE_REPORT_FONTS();
  const report::PdfHeading heading{"冷库验证", "", ""};
  const auto plain = report::WriteTaskPdf(Srv().ctx().db(), Selection(), heading, "ofile/plain.pdf");
  ASSERT_TRUE(plain.ok()) << plain.error;
  report::SummaryRequest req{"冷库验证", {}, "张工"};
  req.protocol.T_min = 0;
  req.protocol.T_max = 7;
  const auto with = report::WriteTaskPdf(Srv().ctx().db(), Selection(), heading, "ofile/summary.pdf", {}, &req);
  ASSERT_TRUE(with.ok()) << with.error;
  ASSERT_EQ(Pages("ofile/plain.pdf"), 1);
  ASSERT_EQ(Pages("ofile/summary.pdf"), 3);

  // Page 1: title, identity, the criteria and verdict, the task figures, one table row per series.
  auto squeeze = [](const std::string& text) { return std::regex_replace(text, std::regex(" +"), " "); };
  const std::string p1 = squeeze(PageText("ofile/summary.pdf", 1));
  for (const char* want : {"冷库验证", "验证数据报告", "任务编号: SummaryTask1", "导出人: 张工", "读数总数: 7 条",
                           "平均动力学温度 (MKT): 4.10 ℃", "测点均值差: 3.17 ℃",
                           "热点: A1 (1) 8.0 ℃ 2022-3-05 08:10:00", "冷点: B2 (2) -1.5 ℃",
                           "温度范围 0.0 ~ 7.0 ℃ -1.5 ~ 8.0 ℃ (超限 2 条) 不合格", "结论: 不合格"}) {
    EXPECT_NE(p1.find(want), std::string::npos) << want << "\n" << p1;
  }
  // Series rows as the catalogue lists them for the reports: SN, member, count, min, max, mean,
  // deviation, MKT, humidity min/max/mean, seconds outside, fluctuations, runs outside, the longest
  // run's seconds (the sources and the continuity follow in the table's second part).
  const std::regex a1(
      R"(A1\s+1\s+4\s+2\.0\s+8\.0\s+5\.00\s+2\.24\s+5\.30\s+50\.0\s+60\.0\s+54\.00\s+600\s+3\.00\s+5\.00\s+1\s+600)");
  const std::regex b2(
      R"(B2\s+2\s+3\s+-1\.5\s+3\.5\s+1\.83\s+2\.36\s+2\.15\s+40\.0\s+45\.5\s+42\.17\s+300\s+2\.50\s+2\.75\s+1\s+300)");
  EXPECT_TRUE(std::regex_search(p1, a1)) << p1;
  EXPECT_TRUE(std::regex_search(p1, b2)) << p1;

  // Page 2: both charts, legends with the serial numbers, time ticks and the limit lines.
  const std::string p2 = PageText("ofile/summary.pdf", 2);
  for (const char* want : {"温度曲线", "湿度曲线", "A1", "B2", "3-05 08:00", "3-05 08:10", "上限 7.0", "下限 0.0"})
    EXPECT_NE(p2.find(want), std::string::npos) << want << "\n" << p2;

  // The table page holds the rows of the export without the summary, line for line (extracted
  // rows carry no mark), under the header with the source column, and ends with the footer.
  auto raw_lines = [](const std::string& pdf, int page) {
    const std::string n = std::to_string(page);
    const std::string text = RunCommand("pdftotext -raw -f " + n + " -l " + n + " " + Quote(pdf) + " - 2>&1").out;
    std::vector<std::string> lines;
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
      end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(at, end - at));
    }
    return lines;
  };
  const auto plain_lines = raw_lines("ofile/plain.pdf", 1);
  const auto table_lines = raw_lines("ofile/summary.pdf", 3);
  const auto header = std::find(plain_lines.begin(), plain_lines.end(), "编号 SN 温度℃ 湿度% 记录时间");
  ASSERT_NE(header, plain_lines.end());
  const auto marked_header = std::find(table_lines.begin(), table_lines.end(), "编号 SN 温度℃ 湿度% 记录时间 来源");
  ASSERT_NE(marked_header, table_lines.end());
  int rows = 0;
  for (auto it = header + 1; it != plain_lines.end(); ++it) {
    if (it->empty() || it->front() == '\f') continue;
    ++rows;
    EXPECT_NE(std::find(marked_header + 1, table_lines.end(), *it), table_lines.end()) << *it;
  }
  EXPECT_EQ(rows, 7);
  EXPECT_NE(std::find(table_lines.begin(), table_lines.end(), "任务 SummaryTask1 第 3 页 / 共 3 页"), table_lines.end());
}

// The verification figures in both summaries: uniformity, fluctuation, deviation, the verdict and
// a door opening at 08:05, closed at 08:06 (A1 leaves the limits at 08:10 and is back at 08:20,
// 840 s after the closing; B2 stays inside).
TEST_F(SummaryTest, VerificationFiguresAndEvent) {
  report::SummaryRequest req{"冷库验证", {}, "张工"};
  req.protocol.T_min = 0;
  req.protocol.T_max = 7;
  req.protocol.T_set = 4;
  req.protocol.Interval = 300;
  req.protocol.Event_type = "door";
  req.protocol.Event_start = util::WallTime::FromSeconds(1646467500).ListText();  // 08:05
  req.protocol.Event_end = util::WallTime::FromSeconds(1646467560).ListText();    // 08:06

  const auto x = report::WriteTaskXlsx(Srv().ctx().db(), Selection(), "ofile/v.xlsx", &req);
  ASSERT_TRUE(x.ok) << x.error;
  const auto cells = SheetCells("ofile/v.xlsx", 2);
  // Moments 08:00, 08:05, 08:10 hold both series: spreads 3.5, 0.5, 4.5 (humidity 10, 11, 8.5).
  const std::vector<std::pair<const char*, std::string>> task = {
      {"温度均匀度 (℃)", "2.83"},     {"温度均匀度时刻 (个)", "3"},  {"最大温差 (℃)", "4.5"},
      {"最大温差时刻", "2022-3-05 08:10:00"},                       {"湿度均匀度 (%)", "9.83"},
      {"最大湿度差 (%)", "11"},        {"温度波动度 (℃)", "3"},       {"温度波动度测点", "A1"},
      {"湿度波动度 (%)", "5"},         {"温度最大偏差 (℃)", "4"},     {"温度最小偏差 (℃)", "-5.5"},
      {"超限测点 (个)", "2"},
  };
  for (const auto& [label, want] : task) EXPECT_EQ(Beside(cells, label), want) << label;
  const int series = RowWhere(cells, "SN", 1);
  ASSERT_GT(series, 0);
  EXPECT_EQ(Under(cells, series, "温度波动度 (℃)", series + 2), "2.5");
  EXPECT_EQ(Under(cells, series, "湿度波动度 (%)", series + 2), "2.75");
  EXPECT_EQ(Under(cells, series, "超限次数 (次)", series + 1), "1");
  EXPECT_EQ(Under(cells, series, "最长超限 (秒)", series + 2), "300");
  // The event's figures below the task's, then its series.
  const int event = RowWhere(cells, "测试", 1);
  ASSERT_GT(event, series);
  const std::vector<std::pair<const char*, std::string>> figures = {
      {"测试", "door"},         {"开始", "2022-3-05 08:05:00"}, {"结束", "2022-3-05 08:06:00"},
      {"超限时间 (秒)", "300"}, {"超限时间测点", "A1"},         {"恢复时间 (秒)", "840"},
      {"恢复时间测点", "A1"},   {"全部恢复", "是"},
  };
  for (const auto& [key, want] : figures) EXPECT_EQ(Under(cells, event, key, event + 1), want) << key;
  const int event_series = RowWhere(cells, "SN", event);
  ASSERT_GT(event_series, event);
  EXPECT_EQ(Under(cells, event_series, "SN", event_series + 1), "A1");
  EXPECT_EQ(Under(cells, event_series, "恢复时间 (秒)", event_series + 1), "840");
  EXPECT_EQ(Under(cells, event_series, "SN", event_series + 2), "B2");
  EXPECT_EQ(Under(cells, event_series, "超限时间 (秒)", event_series + 2), "<none>");  // null: no cell
  EXPECT_EQ(Under(cells, event_series, "恢复时间 (秒)", event_series + 2), "0");

  REQUIRE_REPORT_FONTS();
  const auto pdf = report::WriteTaskPdf(Srv().ctx().db(), Selection(), report::PdfHeading{"冷库验证", "", ""},
                                        "ofile/v.pdf", {}, &req);
  ASSERT_TRUE(pdf.ok()) << pdf.error;
  // Runs of spaces as one (the layout of the text tool spaces words by their positions).
  auto squeeze = [](const std::string& text) { return std::regex_replace(text, std::regex(" +"), " "); };
  // The summary pages (all but the charts page and the table page at the end).
  const int pages = Pages("ofile/v.pdf");
  ASSERT_GE(pages, 3);
  std::string summary;
  for (int p = 1; p <= pages - 2; ++p) summary += squeeze(PageText("ofile/v.pdf", p));
  for (const char* want :
       {"温度均匀度: 2.83 ℃", "温度均匀度时刻: 3 个", "最大温差: 4.5 ℃", "最大温差时刻: 2022-3-05 08:10:00",
        "湿度均匀度: 9.83 %", "最大湿度差: 11.0 %", "最大湿度差时刻: 2022-3-05 08:05:00", "温度波动度: 3.00 ℃",
        "温度波动度测点: A1", "湿度波动度: 5.00 %", "温度最大偏差: 4.00 ℃", "温度最小偏差: -5.50 ℃",
        "超限测点: 2 个", "结论: 不合格", "开门测试: 开门 2022-3-05 08:05:00 关门 2022-3-05 08:06:00",
        "最早超限 300 秒 (A1) 最长恢复 840 秒 (A1) 全部恢复: 是"}) {
    EXPECT_NE(summary.find(want), std::string::npos) << want << "\n" << summary;
  }
  EXPECT_TRUE(std::regex_search(summary, std::regex(R"(A1\s+1\s+300\s+840\s+是)"))) << summary;
  EXPECT_TRUE(std::regex_search(summary, std::regex(R"(B2\s+2\s+-\s+0\s+是)"))) << summary;
  // Both charts mark the opening and the closing.
  const std::string charts = PageText("ofile/v.pdf", pages - 1);
  for (const char* want : {"开门", "关门"}) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = charts.find(want, at)) != std::string::npos; at += 1) ++n;
    EXPECT_EQ(n, 2u) << want << "\n" << charts;
  }
  // Within the limits the range passes; A1's gap (08:10 to 08:20) still fails the continuity, so
  // the verdict stays "不合格".
  req.protocol.T_min = -2;
  req.protocol.T_max = 9;
  req.protocol.Event_type.clear();
  ASSERT_TRUE(report::WriteTaskPdf(Srv().ctx().db(), Selection(), report::PdfHeading{"冷库验证", "", ""}, "ofile/ok.pdf", {},
                                   &req)
                  .ok());
  const std::string ok = squeeze(PageText("ofile/ok.pdf", 1));
  EXPECT_NE(ok.find("温度范围 -2.0 ~ 9.0 ℃ -1.5 ~ 8.0 ℃ 合格"), std::string::npos) << ok;
  EXPECT_NE(ok.find("数据连续性 各测点连续记录 1/2 连续 (A1 有缺口) 不合格"), std::string::npos) << ok;
  EXPECT_NE(ok.find("结论: 不合格"), std::string::npos) << ok;
}

TEST(Curves, CollectOrderAndTimes) {
  EXPECT_EQ(report::CurveSeconds("1970-1-01 00:01:05"), 65);
  EXPECT_EQ(report::CurveSeconds("2022-3-05 08:07"), report::CurveSeconds("2022-03-05 08:07:00"));
  EXPECT_FALSE(report::CurveSeconds(""));
  EXPECT_FALSE(report::CurveSeconds("2022-2-30 08:00:00"));
  EXPECT_EQ(report::CurveTimeText(*report::CurveSeconds("2022-3-05 08:07:09")), "2022-3-05 08:07:09");

  // Rows newest first, two member numbers of one serial: curves in the order given, by time,
  // named with the member number where a serial has several.
  report::CurveCollector c;
  const std::vector<report::ReportRow> rows = {
      {1, "A", 3, 30, "2022-3-05 08:10:00"}, {1, "A", 2, 20, "2022-3-05 08:05:00"}, {2, "A", 9, 90, "2022-3-05 08:00:00"},
      {5, "B", 1, 10, "2022-3-05 08:00:00"}, {5, "B", 0, 0, ""},
  };
  for (const auto& r : rows) c.Add(r);
  std::vector<report::Curve> t, rh;
  c.Finish({{"B", 5}, {"A", 1}}, t, rh);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].name, "B");
  EXPECT_EQ(t[1].name, "A/1");
  EXPECT_EQ(t[2].name, "A/2");
  EXPECT_EQ(t[0].points.size(), 1u);  // the reading without a time has no place
  ASSERT_EQ(t[1].points.size(), 2u);
  EXPECT_LT(t[1].points[0].first, t[1].points[1].first);
  EXPECT_EQ(t[1].points[0].second, 2);
  EXPECT_EQ(rh[1].points[1].second, 30);
}

// --- a study as the summary opens it ---------------------------------------------------------

constexpr const char* kStudy = "StudyTask001";

struct Word {
  double x_min, y_min, x_max, y_max;
  std::string text;
};

// Words of every page with their boxes (points from the top-left corner), via pdftotext -bbox.
std::vector<std::vector<Word>> PageWords(const std::string& pdf) {
  const auto r = RunCommand("pdftotext -bbox " + Quote(pdf) + " - 2>&1");
  std::vector<std::vector<Word>> pages;
  static const std::regex token(
      R"re(<page |<word xMin="([0-9.]+)" yMin="([0-9.]+)" xMax="([0-9.]+)" yMax="([0-9.]+)">([^<]*)</word>)re");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), token), end; it != end; ++it) {
    if ((*it)[1].length() == 0) {
      pages.emplace_back();
      continue;
    }
    if (!pages.empty())
      pages.back().push_back({std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4]),
                              Unescape((*it)[5])});
  }
  return pages;
}

// A demo-like study: `probes` loggers P01.. recording every 5 minutes for 4 hours from 08:00; P02
// misses 08:50 and 09:35 (two gaps), P01's reading of 08:45 was filled, P03's first two entered by
// hand and P04's of 10:00 edited; a user owns the task, a class extraction brought the rows in and
// the protocol judges an empty-room study.
class StudyReportTest : public report_test::WorkDirTest {
 protected:
  void Build(int probes) {
    probes_ = probes;
    auto& ctx = Srv().ctx();
    ASSERT_TRUE(task::CREATE_TaskData(ctx.db(), kStudy));
    EnsureTaskRow(kStudy);
    ASSERT_TRUE(task::Clear_TaskData_Origins(ctx.db(), kStudy));
    std::vector<int64_t> filled, entered, edited;
    for (int p = 1; p <= probes; ++p) {
      const std::string sn = (p < 10 ? "P0" : "P") + std::to_string(p);
      for (int i = 0; i < 48; ++i) {
        if (p == 2 && (i == 10 || i == 19)) continue;
        char time[32];
        std::snprintf(time, sizeof time, "2024-03-05 %02d:%02d:00", 8 + i * 5 / 60, i * 5 % 60);
        const double t = 5 + 2.5 * std::sin(i / 6.0 + p) + p * 0.05;
        const double rh = 55 + 10 * std::cos(i / 9.0 + p);
        const auto added = db::Exec(ctx.db(), std::string("INSERT INTO `Z_TaskData_") + kStudy +
                                                  "` (t_sn, t_id, t_t, t_rh, t_time) VALUES (?, ?, ?, ?, ?)",
                                    {sn, int64_t{p}, std::round(t * 10) / 10, std::round(rh * 10) / 10,
                                     std::string(time)});
        ASSERT_TRUE(added);
        const int64_t id = added->insert_id;
        if (p == 1 && i == 9) filled.push_back(id);
        if (p == 3 && i < 2) entered.push_back(id);
        if (p == 4 && i == 24) edited.push_back(id);
        ++rows_;
      }
    }
    ASSERT_TRUE(task::Set_TaskData_Origin(ctx.db(), kStudy, filled, task::Origin::kFilled));
    ASSERT_TRUE(task::Set_TaskData_Origin(ctx.db(), kStudy, entered, task::Origin::kEntered));
    ASSERT_TRUE(task::Set_TaskData_Origin(ctx.db(), kStudy, edited, task::Origin::kEdited));
    ASSERT_TRUE(task::Save_TaskExtraction(ctx.db(), kStudy,
                                          {7, "冷库 A 区", "2024-03-05 08:00:00", "2024-03-05 12:00:00", rows_,
                                           "admin-uuid", "2024-03-06 09:00:00"}));
    account::User owner;
    owner.T_uuid = util::NewUuid();
    owner.T_name = "李工";
    owner.T_user = "ligong";
    owner.T_State = 1;
    ASSERT_TRUE(db::Insert(ctx.db(), account::UserTable(), owner));

    req_ = report::SummaryRequest{"冷库 A 区空载验证", {}, "张工", "zhang", owner.T_uuid};
    task::TaskProtocol& pr = req_.protocol;
    pr.Study_type = "空载";
    pr.T_set = 5;
    pr.T_min = 2;
    pr.T_max = 8;
    pr.T_uniformity_max = 3;
    pr.T_fluct_max = 2.5;
    pr.T_dev_max = 3;
    pr.Probes_min = 9;
    pr.Duration_min_s = 3 * 3600;
  }

  // Every probe, as a caller lists them.
  report::ExportSelection Selection() const {
    report::ExportSelection sel{kStudy, {}, "", ""};
    for (int p = 1; p <= probes_; ++p) {
      sel.T_sn_list.push_back((p < 10 ? "P0" : "P") + std::to_string(p));
    }
    return sel;
  }

  report::SummaryRequest req_;
  int64_t rows_ = 0;
  int probes_ = 0;
};

TEST_F(StudyReportTest, PdfOpensWithTheStudysIdentityAndVerdict) {
  REQUIRE_REPORT_FONTS();
  Build(6);
  auto stats = task::Read_TaskData_Stats(Srv().ctx().db(), kStudy, {}, "", "", req_.protocol);
  ASSERT_TRUE(stats);
  const auto r = report::WriteTaskPdf(Srv().ctx().db(), Selection(), {req_.title, "", ""}, "ofile/study.pdf", {}, &req_);
  ASSERT_TRUE(r.ok()) << r.error;
  auto squeeze = [](const std::string& text) { return std::regex_replace(text, std::regex(" +"), " "); };
  const std::string p1 = squeeze(PageText("ofile/study.pdf", 1));
  for (const char* want :
       {"任务: 冷库 A 区空载验证", "任务编号: StudyTask001", "负责人: 李工 (ligong)", "验证类型: 空载",
        "设备分类: 冷库 A 区 (7)", "提取窗口: 2024-03-05 08:00:00 ~ 2024-03-05 12:00:00 (2024-03-06 09:00:00 提取 286 条)",
        "数据时段: 2024-3-05 08:00:00 ~ 2024-3-05 11:55:00", "(UTC+08:00)", "导出人: 张工 (zhang)", "测点 (6 个)",
        "序号 SN 编号 读数 (条) 首条记录 末条记录", "判定项 要求 实测 结论", "结论: 不合格",
        "SN 编号 补充 (条) 录入 (条) 修改 (条) 缺口"}) {
    EXPECT_NE(p1.find(want), std::string::npos) << want << "\n" << p1;
  }
  EXPECT_TRUE(std::regex_search(p1, std::regex(R"(报告生成: \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \(UTC\+08:00\))"))) << p1;
  // One line per criterion as the statistics judged it: title, requirement, measured value, outcome.
  ASSERT_FALSE(stats->criteria.empty());
  for (const auto& c : stats->criteria) {
    SCOPED_TRACE(c.Title);
    // A long measured value wraps inside its cell: then the line holds its title and requirement.
    const std::string line = c.Value.size() > 60 ? squeeze(c.Title + " " + c.Limit)
                                                 : squeeze(c.Title + " " + c.Limit + " " + c.Value + " " +
                                                           (c.Pass ? "合格" : "不合格"));
    EXPECT_NE(p1.find(line), std::string::npos) << line << "\n" << p1;
  }
  EXPECT_NE(p1.find("测点数量 ≥ 9 个 6 个 不合格"), std::string::npos) << p1;
  // Probes and the sources of their readings; P02's two gaps with their times.
  EXPECT_TRUE(std::regex_search(p1, std::regex(R"(1 P01 1 48 2024-3-05 08:00:00 2024-3-05 11:55:00)"))) << p1;
  EXPECT_TRUE(std::regex_search(p1, std::regex(R"(P01 1 1 0 0 无)"))) << p1;
  EXPECT_TRUE(std::regex_search(p1, std::regex(R"(P03 3 0 2 0 无)"))) << p1;
  EXPECT_TRUE(std::regex_search(p1, std::regex(R"(P04 4 0 0 1 无)"))) << p1;
  EXPECT_TRUE(std::regex_search(
      p1, std::regex(R"(P02 2 0 0 0 2024-3-05 08:45 起 600 秒 \(10分\)、2024-3-05 09:30 起 600 秒\s+\(10分\))")))
      << p1;  // the gap list wraps within its cell

  // The table pages mark the rows that were not extracted.
  const std::string raw = RunCommand("pdftotext -raw ofile/study.pdf -").out;
  EXPECT_TRUE(std::regex_search(raw, std::regex(R"(1 P01 \S+ \S+ 2024-3-05 08:45:00 补)")));
  EXPECT_TRUE(std::regex_search(raw, std::regex(R"(3 P03 \S+ \S+ 2024-3-05 08:05:00 录)"))) << raw.substr(0, 4000);
  EXPECT_TRUE(std::regex_search(raw, std::regex(R"(4 P04 \S+ \S+ 2024-3-05 10:00:00 改)")));
  EXPECT_FALSE(std::regex_search(raw, std::regex(R"(P05 \S+ \S+ \S+ [补录改])")));

  // Without an owner and an extraction record the identity says so.
  ASSERT_TRUE(task::Delete_TaskExtraction(Srv().ctx().db(), kStudy));
  req_.owner_uuid.clear();
  ASSERT_TRUE(report::WriteTaskPdf(Srv().ctx().db(), Selection(), {req_.title, "", ""}, "ofile/bare.pdf", {}, &req_).ok());
  const std::string bare = squeeze(PageText("ofile/bare.pdf", 1));
  for (const char* want : {"负责人: 无", "设备分类: 未提取", "提取窗口: 未提取"})
    EXPECT_NE(bare.find(want), std::string::npos) << want << "\n" << bare;
}

// 30 probes: the tables run over several pages, each page of a table under its header row, and
// nothing leaves the page or runs into the footer.
TEST_F(StudyReportTest, ManyProbesLayOutOverPages) {
  REQUIRE_REPORT_FONTS();
  Build(30);
  const auto r = report::WriteTaskPdf(Srv().ctx().db(), Selection(), {req_.title, "", ""}, "ofile/many.pdf", {}, &req_);
  ASSERT_TRUE(r.ok()) << r.error;
  const auto pages = PageWords("ofile/many.pdf");
  ASSERT_EQ(static_cast<int>(pages.size()), r.pages);
  static const std::regex serial(R"(P\d\d)");
  int summary_pages = 0;
  for (size_t p = 0; p < pages.size(); ++p) {
    SCOPED_TRACE(p + 1);
    const auto& words = pages[p];
    bool chart = false, table = false;
    for (const Word& w : words) {
      chart = chart || w.text == "温度曲线";
      table = table || w.text == "记录时间";
      EXPECT_GE(w.x_min, 10) << w.text;
      EXPECT_LE(w.x_max, 585.28) << w.text;
      EXPECT_LE(w.y_max, 821.89) << w.text;
    }
    if (chart || table) continue;
    ++summary_pages;
    // Every table row (a serial first on its line, or after its row number) lies below a header
    // row on the same page.
    double first_serial = 1e9, first_header = 1e9;
    static const std::regex number(R"(\d+)");
    for (const Word& w : words) {
      bool row_start = std::regex_match(w.text, serial);
      for (const Word& o : words)
        if (row_start && std::abs(o.y_min - w.y_min) < 1 && o.x_max < w.x_min && !std::regex_match(o.text, number))
          row_start = false;
      if (row_start) first_serial = std::min(first_serial, w.y_min);
      if (w.text == "SN") first_header = std::min(first_header, w.y_min);
      if (w.y_max > 801.89 && w.y_min < 805) ADD_FAILURE() << "runs into the footer: " << w.text;
    }
    if (first_serial < 1e9) {
      EXPECT_LT(first_header, first_serial);
    }
  }
  EXPECT_GE(summary_pages, 3) << "30 probes need more than two summary pages";
}

TEST_F(StudyReportTest, WorkbookOpensWithTheStudysIdentityAndVerdict) {
  Build(6);
  auto stats = task::Read_TaskData_Stats(Srv().ctx().db(), kStudy, {}, "", "", req_.protocol);
  ASSERT_TRUE(stats);
  const auto x = report::WriteTaskXlsx(Srv().ctx().db(), Selection(), "ofile/study.xlsx", &req_);
  ASSERT_TRUE(x.ok) << x.error;
  const auto cells = SheetCells("ofile/study.xlsx", 2);
  const std::vector<std::pair<std::string, std::string>> top = {
      {"A1", "任务"},     {"B1", "冷库 A 区空载验证"}, {"A2", "任务编号"}, {"B2", "StudyTask001"},
      {"A3", "负责人"},   {"B3", "李工 (ligong)"},     {"A4", "验证类型"}, {"B4", "空载"},
      {"A5", "设备分类"}, {"B5", "冷库 A 区 (7)"},      {"A6", "提取窗口"},
      {"B6", "2024-03-05 08:00:00 ~ 2024-03-05 12:00:00 (2024-03-06 09:00:00 提取 286 条)"},
      {"A7", "数据时段"}, {"B7", "2024-3-05 08:00:00 ~ 2024-3-05 11:55:00"},
      {"A8", "报告生成"}, {"A9", "导出人"},             {"B9", "张工 (zhang)"},
  };
  for (const auto& [ref, want] : top) EXPECT_EQ(cells.count(ref) ? cells.at(ref) : "<none>", want) << ref;
  EXPECT_TRUE(std::regex_match(cells.at("B8"), std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \(UTC\+08:00\))")));

  // The criteria table under its header, then the verdict.
  int header = 0;
  for (int row = 1; row < 40 && !header; ++row)
    if (cells.count("A" + std::to_string(row)) && cells.at("A" + std::to_string(row)) == "判定项") header = row;
  ASSERT_GT(header, 9);
  EXPECT_EQ(cells.at("B" + std::to_string(header)), "要求");
  EXPECT_EQ(cells.at("C" + std::to_string(header)), "实测");
  EXPECT_EQ(cells.at("D" + std::to_string(header)), "结论");
  for (size_t i = 0; i < stats->criteria.size(); ++i) {
    const auto& c = stats->criteria[i];
    const std::string n = std::to_string(header + 1 + static_cast<int>(i));
    SCOPED_TRACE(c.Title);
    EXPECT_EQ(cells.at("A" + n), c.Title);
    EXPECT_EQ(cells.at("B" + n), c.Limit);
    EXPECT_EQ(cells.at("C" + n), c.Value);
    EXPECT_EQ(cells.at("D" + n), c.Pass ? "合格" : "不合格");
  }
  const std::string verdict_row = std::to_string(header + 1 + static_cast<int>(stats->criteria.size()));
  EXPECT_EQ(cells.at("A" + verdict_row), "结论");
  EXPECT_EQ(cells.at("B" + verdict_row), "不合格");

  // The probes with their gaps, then the series figures under the catalogue's titles and units.
  const int probes = header + static_cast<int>(stats->criteria.size()) + 3;
  EXPECT_EQ(cells.at("A" + std::to_string(probes)), "序号");
  EXPECT_EQ(Under(cells, probes, "SN", probes + 2), "P02");
  EXPECT_EQ(Under(cells, probes, "缺口 (处)", probes + 2), "2");
  EXPECT_EQ(Under(cells, probes, "缺口", probes + 2), "2024-3-05 08:45 起 600 秒 (10分)、2024-3-05 09:30 起 600 秒 (10分)");
  EXPECT_EQ(Under(cells, probes, "读数 (条)", probes + 1), "48");
  const int series = probes + 6 + 2;
  EXPECT_EQ(cells.at("A" + std::to_string(series)), "SN");
  EXPECT_EQ(Under(cells, series, "补充 (条)", series + 1), "1");
  EXPECT_EQ(Under(cells, series, "录入 (条)", series + 3), "2");
  EXPECT_EQ(Under(cells, series, "修改 (条)", series + 4), "1");
  EXPECT_EQ(Under(cells, series, "连续性", series + 2), "有缺口(可补充)");
  EXPECT_EQ(Under(cells, series, "读数 (条)", series + 2), "46");

  // The data sheet: the source column on the four rows not extracted only, A to E as without it.
  const auto data = SheetCells("ofile/study.xlsx", 1);
  std::map<std::string, std::string> notes;
  for (const auto& [ref, text] : data)
    if (ref[0] == 'F' && ref != "F1") notes[ref] = text;
  EXPECT_EQ(notes.size(), 4u);
  for (const auto& [ref, text] : notes) {
    const std::string row = ref.substr(1);
    const std::string sn = data.at("B" + row), time = data.at("E" + row);
    SCOPED_TRACE(sn + " " + time);
    const std::string want = sn == "P01" ? "补充" : sn == "P03" ? "录入" : sn == "P04" ? "修改" : "?";
    EXPECT_EQ(text, want);
  }
  ASSERT_TRUE(report::WriteTaskXlsx(Srv().ctx().db(), Selection(), "ofile/plain_study.xlsx").ok);
  auto plain = SheetCells("ofile/plain_study.xlsx", 1);
  auto with = data;
  for (auto it = with.begin(); it != with.end();) it = it->first[0] == 'F' ? with.erase(it) : std::next(it);
  EXPECT_EQ(with, plain);
}

}  // namespace

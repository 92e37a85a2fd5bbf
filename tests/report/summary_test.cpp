// The summary the exports add on request: the workbook's second sheet "统计" (cells and the line
// chart, read from the file's XML) and the curve helpers. The writers are called directly on a
// task table of a real database; the route parameter is covered with the export tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "db/mysql.h"
#include "report/export_controller.h"
#include "report/summary.h"
#include "report_fixture.h"
#include "support/test_env.h"
#include "task/task_data_model.h"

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

class SummaryTest : public report_test::WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    auto& ctx = Srv().ctx();
    ASSERT_TRUE(task::CREATE_TaskData(ctx, kTask));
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
  const auto r = report::WriteTaskXlsx(Srv().ctx(), Selection(), "ofile/s.xlsx", &req);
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
  struct Want {
    const char* key;
    std::string a1, b2;
  };
  const std::vector<Want> wants = {
      {"SN", "A1", "B2"},
      {"编号", "1", "2"},
      {"数量 (条)", "4", "3"},
      {"开始时间", "2022-3-05 08:00:00", "2022-3-05 08:00:00"},
      {"最低温度 (℃)", "2", "-1.5"},
      {"最高温度时间", "2022-3-05 08:10:00", "2022-3-05 08:05:00"},
      {"平均温度 (℃)", "5", "1.83"},
      {"温度标准差 (℃)", "2.24", "2.36"},
      {"MKT (℃)", "5.3", "2.15"},
      {"平均湿度 (%)", "54", "42.17"},
      {"高于温度上限 (条)", "1", "0"},
      {"温度超限时长 (秒)", "600", "0"},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.key);
    EXPECT_EQ(Under(cells, 1, w.key, 2), w.a1);
    EXPECT_EQ(Under(cells, 1, w.key, 3), w.b2);
  }
  EXPECT_EQ(Under(cells, 1, "低于温度下限 (条)", 2), "<no column 低于温度下限 (条)>");  // no lower limit given
  // The task figures two rows below the series.
  EXPECT_EQ(Under(cells, 5, "数量 (条)", 6), "7");
  EXPECT_EQ(Under(cells, 5, "MKT (℃)", 6), "4.1");
  EXPECT_EQ(Under(cells, 5, "热点 SN", 6), "A1");
  EXPECT_EQ(Under(cells, 5, "冷点温度 (℃)", 6), "-1.5");
  EXPECT_EQ(Under(cells, 5, "均值差 (℃)", 6), "3.17");
  // Numbers carry the digits the PDF prints as their format; counts and members none.
  struct Format {
    int header_row;
    const char* key;
    int row;
    const char* code;
  };
  const Format formats[] = {
      {1, "平均温度 (℃)", 3, "0.00"},  {1, "最低温度 (℃)", 3, "0.0"},  {1, "MKT (℃)", 2, "0.00"},
      {1, "数量 (条)", 2, "General"},  {1, "编号", 2, "General"},       {5, "冷点温度 (℃)", 6, "0.0"},
      {5, "均值差 (℃)", 6, "0.00"},
  };
  for (const Format& f : formats) {
    SCOPED_TRACE(f.key);
    const std::string ref = RefUnder(cells, f.header_row, f.key, f.row);
    ASSERT_FALSE(ref.empty());
    EXPECT_EQ(NumberFormatOf("ofile/s.xlsx", 2, ref), f.code);
  }
  // Time columns are wide enough for "2022-3-05 08:10:00".
  for (const char* key : {"开始时间", "结束时间", "最高温度时间"}) {
    const std::string ref = RefUnder(cells, 1, key, 1);
    ASSERT_FALSE(ref.empty()) << key;
    EXPECT_GE(ColumnWidth("ofile/s.xlsx", 2, ref[0] - 'A' + 1), 20) << key;
  }

  // Curve data: one row per reading time, a gap where a series has no reading.
  EXPECT_EQ(Under(cells, 1, "记录时间", 5), "2022-3-05 08:20:00");
  EXPECT_EQ(Under(cells, 1, "A1", 4), "8");
  EXPECT_EQ(Under(cells, 1, "B2", 2), "-1.5");
  EXPECT_EQ(Under(cells, 1, "B2", 5), "<none>");

  // A native line chart on the sheet, one series per logger, named by the header cells.
  const auto chart = RunCommand("unzip -p ofile/s.xlsx xl/charts/chart1.xml").out;
  EXPECT_NE(chart.find("<c:lineChart>"), std::string::npos);
  int series = 0;
  for (size_t at = 0; (at = chart.find("<c:ser>", at)) != std::string::npos; ++at) ++series;
  EXPECT_EQ(series, 2);
  EXPECT_NE(chart.find("温度曲线"), std::string::npos);
  const auto rels = RunCommand("unzip -p ofile/s.xlsx xl/worksheets/_rels/sheet2.xml.rels").out;
  EXPECT_NE(rels.find("drawing"), std::string::npos);
}

TEST_F(SummaryTest, WorkbookWithoutSummaryOrSelection) {
  ASSERT_TRUE(report::WriteTaskXlsx(Srv().ctx(), Selection(), "ofile/plain.xlsx").ok);
  const auto list = RunCommand("unzip -l ofile/plain.xlsx").out;
  EXPECT_EQ(list.find("sheet2.xml"), std::string::npos);
  EXPECT_EQ(list.find("chart"), std::string::npos);

  // A selection without rows: the sheet says what it lists and the task has no readings.
  report::SummaryRequest req{"空", {}, "张工"};
  const auto r = report::WriteTaskXlsx(Srv().ctx(), {kTask, {"ZZ"}, "", ""}, "ofile/empty.xlsx", &req);
  ASSERT_TRUE(r.ok) << r.error;
  const auto cells = SheetCells("ofile/empty.xlsx", 2);
  EXPECT_EQ(cells.at("A1"), "SN");
  EXPECT_EQ(Under(cells, 3, "数量 (条)", 4), "0");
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
  const auto plain = report::WriteTaskPdf(Srv().ctx(), Selection(), heading, "ofile/plain.pdf");
  ASSERT_TRUE(plain.ok()) << plain.error;
  report::SummaryRequest req{"冷库验证", {}, "张工"};
  req.protocol.T_min = 0;
  req.protocol.T_max = 7;
  const auto with = report::WriteTaskPdf(Srv().ctx(), Selection(), heading, "ofile/summary.pdf", {}, &req);
  ASSERT_TRUE(with.ok()) << with.error;
  ASSERT_EQ(Pages("ofile/plain.pdf"), 1);
  ASSERT_EQ(Pages("ofile/summary.pdf"), 3);

  // Page 1: title, the task line with hot and cold spot, one table row per series.
  const std::string p1 = PageText("ofile/summary.pdf", 1);
  for (const char* want : {"冷库验证", "数据统计", "7 条", "MKT 4.10", "均值差 3.17", "热点: A1 (1) 8.0",
                           "2022-3-05 08:10:00", "冷点: B2 (2) -1.5", "温度上限 7.0"}) {
    EXPECT_NE(p1.find(want), std::string::npos) << want << "\n" << p1;
  }
  // Series rows: SN, member, count, min, max, mean, deviation, MKT, fluctuation, humidity
  // min/max/mean/fluctuation, seconds outside, runs outside, the longest run's seconds.
  const std::regex a1(
      R"(A1\s+1\s+4\s+2\.0\s+8\.0\s+5\.00\s+2\.24\s+5\.30\s+3\.00\s+50\.0\s+60\.0\s+54\.00\s+5\.00\s+600\s+1\s+600)");
  const std::regex b2(
      R"(B2\s+2\s+3\s+-1\.5\s+3\.5\s+1\.83\s+2\.36\s+2\.15\s+2\.50\s+40\.0\s+45\.5\s+42\.17\s+2\.75\s+300\s+1\s+300)");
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
  req.protocol.Event_start = task::TimeTextFromToSeconds(63813686700);  // 08:05
  req.protocol.Event_end = task::TimeTextFromToSeconds(63813686760);    // 08:06

  const auto x = report::WriteTaskXlsx(Srv().ctx(), Selection(), "ofile/v.xlsx", &req);
  ASSERT_TRUE(x.ok) << x.error;
  const auto cells = SheetCells("ofile/v.xlsx", 2);
  // Moments 08:00, 08:05, 08:10 hold both series: spreads 3.5, 0.5, 4.5 (humidity 10, 11, 8.5).
  const std::vector<std::pair<const char*, std::string>> task = {
      {"温度均匀度 (℃)", "2.83"},
      {"温度均匀度时刻数 (个)", "3"},
      {"最大温度均匀度 (℃)", "4.5"},
      {"最大温度均匀度时刻", "2022-3-05 08:10:00"},
      {"湿度均匀度 (%)", "9.83"},
      {"最大湿度均匀度 (%)", "11"},
      {"温度波动度 (℃)", "3"},
      {"温度波动度 SN", "A1"},
      {"湿度波动度 (%)", "5"},
      {"最大温度偏差 (℃)", "4"},
      {"最小温度偏差 (℃)", "-5.5"},
      {"合格", "0"},
      {"超限测点 (个)", "2"},
  };
  for (const auto& [key, want] : task) EXPECT_EQ(Under(cells, 5, key, 6), want) << key;
  EXPECT_EQ(Under(cells, 1, "温度波动度 (℃)", 3), "2.5");
  EXPECT_EQ(Under(cells, 1, "湿度波动度 (%)", 3), "2.75");
  EXPECT_EQ(Under(cells, 1, "超限次数 (次)", 2), "1");
  EXPECT_EQ(Under(cells, 1, "最长超限 (秒)", 3), "300");
  // The event's figures three rows below the task's, then its series.
  const std::vector<std::pair<const char*, std::string>> event = {
      {"测试", "door"},         {"开始", "2022-3-05 08:05:00"}, {"结束", "2022-3-05 08:06:00"},
      {"超限时间 (秒)", "300"}, {"超限时间 SN", "A1"},          {"恢复时间 (秒)", "840"},
      {"恢复时间 SN", "A1"},    {"全部恢复", "1"},
  };
  for (const auto& [key, want] : event) EXPECT_EQ(Under(cells, 8, key, 9), want) << key;
  EXPECT_EQ(Under(cells, 11, "SN", 12), "A1");
  EXPECT_EQ(Under(cells, 11, "恢复时间 (秒)", 12), "840");
  EXPECT_EQ(Under(cells, 11, "SN", 13), "B2");
  EXPECT_EQ(Under(cells, 11, "超限时间 (秒)", 13), "<none>");  // null: no cell
  EXPECT_EQ(Under(cells, 11, "恢复时间 (秒)", 13), "0");

  REQUIRE_REPORT_FONTS();
  const auto pdf = report::WriteTaskPdf(Srv().ctx(), Selection(), report::PdfHeading{"冷库验证", "", ""},
                                        "ofile/v.pdf", {}, &req);
  ASSERT_TRUE(pdf.ok()) << pdf.error;
  // Runs of spaces as one (the layout of the text tool spaces words by their positions).
  auto squeeze = [](const std::string& text) { return std::regex_replace(text, std::regex(" +"), " "); };
  const std::string p1 = squeeze(PageText("ofile/v.pdf", 1));
  for (const char* want :
       {"温度均匀度 (每 300 秒一个时刻): 平均 2.83℃   最大 4.5℃ (2022-3-05 08:10:00)   时刻 3 个",
        "湿度均匀度 (每 300 秒一个时刻): 平均 9.83%   最大 11.0% (2022-3-05 08:05:00)   时刻 3 个",
        "波动度:  温度 3.00℃ (A1)   湿度 5.00% (A1)", "温度偏差 (设定 4.0℃):  最大 +4.00℃   最小 -5.50℃",
        "结论: 不合格 (超限测点 2 个)", "开门测试:  开门 2022-3-05 08:05:00   关门 2022-3-05 08:06:00",
        "最早超限 300 秒 (A1)   最长恢复 840 秒 (A1)   全部恢复: 是"}) {
    EXPECT_NE(p1.find(squeeze(want)), std::string::npos) << want << "\n" << p1;
  }
  EXPECT_TRUE(std::regex_search(p1, std::regex(R"(A1\s+1\s+300\s+840\s+是)"))) << p1;
  EXPECT_TRUE(std::regex_search(p1, std::regex(R"(B2\s+2\s+-\s+0\s+是)"))) << p1;
  // Both charts mark the opening and the closing.
  const std::string p2 = PageText("ofile/v.pdf", 2);
  for (const char* want : {"开门", "关门"}) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = p2.find(want, at)) != std::string::npos; at += 1) ++n;
    EXPECT_EQ(n, 2u) << want << "\n" << p2;
  }
  // Within limits the verdict passes.
  req.protocol.T_min = -2;
  req.protocol.T_max = 9;
  req.protocol.Event_type.clear();
  ASSERT_TRUE(report::WriteTaskPdf(Srv().ctx(), Selection(), report::PdfHeading{"冷库验证", "", ""}, "ofile/ok.pdf", {},
                                   &req)
                  .ok());
  EXPECT_NE(PageText("ofile/ok.pdf", 1).find("结论: 合格"), std::string::npos);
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

}  // namespace

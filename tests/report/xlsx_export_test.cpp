// The workbook read back from the saved file: sheet name, cell kinds and texts, column widths
// and row order, as any spreadsheet program would see them.
#include "report/xlsx_export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <xlsxwriter.h>

#include "report/report_row.h"
#include "report/summary.h"
#include "report_fixture.h"

namespace report {
namespace {

namespace fs = std::filesystem;
using report_test::Quote;
using report_test::RunCommand;
using report_test::WorkDirTest;

// ReadCells fills this in. A cell tag without a t attribute gets kind "n", and for kind "s" the
// text is the looked-up string, not its index. A cell without a value keeps an empty text.
struct Cell {
  std::string kind;  // "n" number, "s" shared string, "inlineStr", "str"
  std::string text;  // the number as written, or the string
};

// Replaces one entity at a time over the whole string, in table order. "&amp;" has to stay last:
// "&amp;lt;" stands for the text "&lt;", and decoding the ampersand first would let a later pass
// turn it into "<".
std::string XmlUnescape(std::string s) {
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : kEntities) {
    // The position moves past the replacement, so a decoded character is not read again:
    // "&amp;amp;" becomes "&amp;" and stops there.
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += std::strlen(to))
      s.replace(pos, std::strlen(from), to);
  }
  return s;
}

// Needs the unzip program. The member name goes into the shell command unquoted, so it must be a
// plain path. A failing unzip is recorded as a test failure, but whatever was printed is still
// returned and the caller goes on.
std::string ZipMember(const std::string& xlsx, const std::string& member) {
  const auto r = RunCommand("unzip -p " + Quote(xlsx) + " " + member);
  EXPECT_EQ(r.status, 0) << "unzip " << member;
  return r.out;
}

// Cells of sheet1 by reference ("A1"), in document order, resolving shared strings.
std::vector<std::pair<std::string, Cell>> ReadCells(const std::string& xlsx) {
  const std::string sheet = ZipMember(xlsx, "xl/worksheets/sheet1.xml");
  std::vector<std::string> shared;
  // A workbook that keeps its strings inline need not have this part, so the command is run
  // directly: ZipMember would count its absence as a failure. The table then stays empty.
  if (const auto sst = RunCommand("unzip -p " + Quote(xlsx) + " xl/sharedStrings.xml 2>/dev/null"); sst.status == 0) {
    // Items are pushed in document order because a cell refers to its string by position. [\s\S]
    // is used since a dot does not match line breaks.
    static const std::regex si(R"(<si>\s*<t[^>]*>([\s\S]*?)</t>\s*</si>)");
    for (std::sregex_iterator it(sst.out.begin(), sst.out.end(), si), end; it != end; ++it)
      shared.push_back(XmlUnescape((*it)[1]));
  }
  std::vector<std::pair<std::string, Cell>> cells;
  // Takes both forms of a cell, self-closing and with a body. The attribute part cannot cross a
  // ">", so a match never runs into the next cell. An empty but styled cell matches too, with an
  // empty body, and so still counts as a cell.
  static const std::regex cell(R"re(<c r="([A-Z]+[0-9]+)"([^>]*?)(?:/>|>([\s\S]*?)</c>))re");
  static const std::regex kind(R"re(\bt="(\w+)")re");
  static const std::regex value(R"(<v>([\s\S]*?)</v>)");
  static const std::regex inline_text(R"(<t[^>]*>([\s\S]*?)</t>)");
  for (std::sregex_iterator it(sheet.begin(), sheet.end(), cell), end; it != end; ++it) {
    // Named strings, not temporaries: the match results hold iterators into the string searched,
    // and regex_search does not accept a temporary string together with them.
    const std::string attrs = (*it)[2], body = (*it)[3];
    std::smatch m;
    Cell c;
    c.kind = std::regex_search(attrs, m, kind) ? m[1].str() : "n";
    if (c.kind == "inlineStr") {
      if (std::regex_search(body, m, inline_text)) c.text = XmlUnescape(m[1]);
    } else if (std::regex_search(body, m, value)) {
      c.text = XmlUnescape(m[1]);
      // For a shared string the value is a zero-based index, so "2" picks the third item. An index
      // outside the table throws instead of giving a wrong text.
      if (c.kind == "s") c.text = shared.at(std::stoul(c.text));
    }
    cells.emplace_back((*it)[1], c);
  }
  return cells;
}

// Accepts each way of storing a string, so the tests do not depend on whether the writer shares
// strings or puts them inline.
bool IsText(const Cell& c) { return c.kind == "s" || c.kind == "inlineStr" || c.kind == "str"; }

// Leaves the row's origin at its default; the source column test assigns it afterwards.
ReportRow Row(int32_t id, std::string sn, float t, float rh, std::string time) {
  return ReportRow{id, std::move(sn), t, rh, std::move(time)};
}

// The tests use relative paths under ofile/. That directory has to exist before an export starts,
// since a missing one makes the export fail.
class XlsxExportTest : public WorkDirTest {};

TEST_F(XlsxExportTest, SheetLayoutKindsAndRowOrder) {
  // Logger A's rows (newest first), then logger B's, as the export collects them.
  const std::vector<ReportRow> rows = {
      Row(1, "A1001", 5.0f, 60.0f, "2024-3-05 08:20:00"),
      Row(1, "A1001", 23.25f, 23.45f, "2024-3-05 08:15:00"),
      Row(1, "A1001", -0.05f, 0.25f, "2024-3-05 08:10:00"),
      Row(2, "B2002", 12.3f, 99.95f, "2024-3-05 08:20:00"),
      Row(2, "B2002", -18.75f, 0.0f, "2024-3-05 08:10:00"),
  };
  const std::string path = "ofile/layout.xlsx";
  const XlsxResult r = WriteXlsxReport(path, RowsOf(rows));
  ASSERT_TRUE(r.ok) << r.error;
  // Counts data rows only: the sheet has six rows with its header.
  EXPECT_EQ(r.rows, 5u);

  const std::string workbook = ZipMember(path, "xl/workbook.xml");
  EXPECT_NE(workbook.find(R"(<sheet name="Sheet1")"), std::string::npos) << workbook;
  // The second search starts one character after the first match, so it finds only a further
  // sheet.
  EXPECT_EQ(workbook.find("<sheet ", workbook.find("<sheet ") + 1), std::string::npos)
      << "exactly one sheet";

  const std::string sheet = ZipMember(path, "xl/worksheets/sheet1.xml");
  const std::regex col(R"re(<col min="(\d+)" max="(\d+)" width="([0-9.]+)")re");
  std::map<int, std::string> widths;
  // One col element may cover several columns, so each range is spread out: min 3 and max 4 with
  // width 10 gives entries for both 3 and 4. Widths are compared as written, so a padded
  // 10.7109375 would not pass for 10.
  for (std::sregex_iterator it(sheet.begin(), sheet.end(), col), end; it != end; ++it)
    for (int c = std::stoi((*it)[1]); c <= std::stoi((*it)[2]); ++c) widths[c] = (*it)[3];
  const std::map<int, std::string> want_widths = {{1, "7"}, {2, "20"}, {3, "10"}, {4, "10"}, {5, "22"}};
  EXPECT_EQ(widths, want_widths);
  for (const char* absent : {"<pane", "<mergeCell", "<autoFilter"})
    EXPECT_EQ(sheet.find(absent), std::string::npos) << absent;

  struct Want {
    const char* ref;
    bool number;
    const char* text;
  };
  // Listed in document order, since the loop compares by index. More roundings: 0.25 and -18.75
  // are exact ties and go to the even digit, 0.2 and -18.8. The float for 99.95 lies just below it
  // and gives 99.9, while the one for -0.05 lies just beyond it and gives -0.1.
  const Want want[] = {
      {"A1", false, "编号"}, {"B1", false, "SN"}, {"C1", false, "温度℃"}, {"D1", false, "湿度%"},
      {"E1", false, "记录时间"},
      {"A2", true, "1"}, {"B2", false, "A1001"}, {"C2", false, "5.0"}, {"D2", false, "60.0"},
      {"E2", false, "2024-3-05 08:20:00"},
      // 23.25 is exact: the tie goes to the even digit; a stored 23.45 lies just above 23.45.
      {"A3", true, "1"}, {"B3", false, "A1001"}, {"C3", false, "23.2"}, {"D3", false, "23.5"},
      {"E3", false, "2024-3-05 08:15:00"},
      {"A4", true, "1"}, {"B4", false, "A1001"}, {"C4", false, "-0.1"}, {"D4", false, "0.2"},
      {"E4", false, "2024-3-05 08:10:00"},
      {"A5", true, "2"}, {"B5", false, "B2002"}, {"C5", false, "12.3"}, {"D5", false, "99.9"},
      {"E5", false, "2024-3-05 08:20:00"},
      {"A6", true, "2"}, {"B6", false, "B2002"}, {"C6", false, "-18.8"}, {"D6", false, "0.0"},
      {"E6", false, "2024-3-05 08:10:00"},
  };
  const auto cells = ReadCells(path);
  // Must stop the test on a mismatch, because the loop indexes cells by the length of want.
  ASSERT_EQ(cells.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].ref);
    EXPECT_EQ(cells[i].first, want[i].ref);
    EXPECT_EQ(cells[i].second.kind == "n", want[i].number) << "kind " << cells[i].second.kind;
    // Not being a number is not enough: a boolean or error cell would pass the check above but
    // fails here.
    if (!want[i].number) {
      EXPECT_TRUE(IsText(cells[i].second)) << "kind " << cells[i].second.kind;
    }
    EXPECT_EQ(cells[i].second.text, want[i].text);
  }
}

TEST_F(XlsxExportTest, NoRowsGivesHeaderOnly) {
  const XlsxResult r = WriteXlsxReport("ofile/empty.xlsx", RowsOf({}));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.rows, 0u);
  const auto cells = ReadCells("ofile/empty.xlsx");
  // The header is written even when the source ends at once; E1 as the last cell shows that no
  // data row follows it.
  ASSERT_EQ(cells.size(), 5u);
  EXPECT_EQ(cells.back().first, "E1");
}

TEST_F(XlsxExportTest, TextIsStoredVerbatim) {
  // Markup characters, a quote, surrounding blanks and non-Latin text survive the round trip.
  const std::vector<ReportRow> rows = {
      Row(-7, "<A&B> \"q\"", 1.0f, 2.0f, " 2024-1-01 00:00:00 "),
      Row(2147483647, "探头 №1", 1.0f, 2.0f, "x"),
      Row(0, "A\xff", 1.0f, 2.0f, "\xe4\xb8"),
  };
  ASSERT_TRUE(WriteXlsxReport("ofile/text.xlsx", RowsOf(rows)).ok);
  const auto cells = ReadCells("ofile/text.xlsx");
  std::map<std::string, std::string> by_ref;
  // A missing cell later reads as an empty text, which fails its check because each expected text
  // is non-empty.
  for (const auto& [ref, c] : cells) by_ref[ref] = c.text;
  EXPECT_EQ(by_ref["A2"], "-7");
  EXPECT_EQ(by_ref["B2"], "<A&B> \"q\"");
  EXPECT_EQ(by_ref["E2"], " 2024-1-01 00:00:00 ");
  // The largest int32_t has to come back with all its digits, neither rounded nor in exponent
  // form.
  EXPECT_EQ(by_ref["A3"], "2147483647");
  EXPECT_EQ(by_ref["B3"], "探头 №1");
  // Malformed UTF-8 would make the sheet unreadable: it becomes U+FFFD.
  EXPECT_EQ(by_ref["B4"], "A\xEF\xBF\xBD");
  // A three-byte character cut off after two bytes: each stray byte is replaced on its own, so two
  // replacement characters come out.
  EXPECT_EQ(by_ref["E4"], "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(XlsxExportTest, ManyRowsKeepTheirOrder) {
  // Constant-memory mode flushes each row as the next starts; order and count must survive.
  constexpr int kRows = 3000;
  int next = 0;
  // The export pulls its rows from this callback: true means the row was filled in, false ends the
  // data. The counter lives outside the lambda, so each call goes on where the last one stopped.
  const XlsxResult r = WriteXlsxReport("ofile/many.xlsx", [&](ReportRow& row) {
    if (next == kRows) return false;
    row = Row(next, "S" + std::to_string(next), next / 10.0f, 50.0f, "t");
    ++next;
    return true;
  });
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.rows, static_cast<uint64_t>(kRows));
  const auto cells = ReadCells("ofile/many.xlsx");
  ASSERT_EQ(cells.size(), 5u * (kRows + 1));
  // Samples rows 0, 997, 1994 and 2991 rather than checking all 3000.
  for (int i = 0; i < kRows; i += 997) {
    SCOPED_TRACE(i);
    // Five cells to a row, with one row skipped for the header: i = 997 gives index 4990, which is
    // cell A999. The next index is the same row's B cell.
    const auto& a = cells[5 * (i + 1)];
    EXPECT_EQ(a.first, "A" + std::to_string(i + 2));
    EXPECT_EQ(a.second.text, std::to_string(i));
    EXPECT_EQ(cells[5 * (i + 1) + 1].second.text, "S" + std::to_string(i));
  }
  EXPECT_EQ(cells.back().first, "E" + std::to_string(kRows + 1));
}

TEST_F(XlsxExportTest, SourceColumnMarksRowsNotExtracted) {
  std::vector<ReportRow> rows;
  // Entry i lands in sheet row i + 2. The extracted rows stand first and last, so the marked rows
  // 3 to 5 have an unmarked neighbour on both sides.
  const task::Origin origins[] = {task::Origin::kExtracted, task::Origin::kFilled, task::Origin::kEntered,
                                  task::Origin::kEdited, task::Origin::kExtracted};
  for (int i = 0; i < 5; ++i) {
    rows.push_back(Row(i + 1, "S" + std::to_string(i), 2.5f * i, 50.0f, "2024-3-05 08:1" + std::to_string(i) + ":00"));
    rows.back().origin = origins[i];
  }
  ASSERT_TRUE(WriteXlsxReport("ofile/plain.xlsx", RowsOf(rows)).ok);
  ASSERT_TRUE(WriteXlsxReport("ofile/source.xlsx", RowsOf(rows), "", XlsxSheet::kWithSource).ok);

  // The plain sheet ignores the origin; with the source column A to E hold the same cells.
  std::map<std::string, Cell> plain, source;
  for (const auto& [ref, c] : ReadCells("ofile/plain.xlsx")) plain[ref] = c;
  for (const auto& [ref, c] : ReadCells("ofile/source.xlsx")) source[ref] = c;
  EXPECT_EQ(plain.size(), 5u * 6);
  for (const auto& [ref, c] : plain) {
    SCOPED_TRACE(ref);
    // Checked with count and fatally: source[ref] would insert an empty cell for a missing
    // reference and so upset the size compared further down.
    ASSERT_TRUE(source.count(ref));
    EXPECT_EQ(source[ref].kind, c.kind);
    EXPECT_EQ(source[ref].text, c.text);
  }
  struct Want {
    const char* ref;
    const char* text;  // nullptr: no cell
  };
  // An extracted row must have no F cell at all, not an empty one.
  const Want wants[] = {{"F1", "来源"}, {"F2", nullptr}, {"F3", "补充"}, {"F4", "录入"}, {"F5", "修改"}, {"F6", nullptr}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.ref);
    if (!w.text) {
      EXPECT_EQ(source.count(w.ref), 0u);
      continue;
    }
    ASSERT_EQ(source.count(w.ref), 1u);
    EXPECT_TRUE(IsText(source[w.ref]));
    EXPECT_EQ(source[w.ref].text, w.text);
  }
  // The four extra cells are F1, F3, F4 and F5: 30 cells in the plain sheet, 34 here.
  EXPECT_EQ(source.size(), plain.size() + 4);

  // The rows not extracted carry the fill on A to F; the others and the plain sheet no style.
  const std::string sheet = ZipMember("ofile/source.xlsx", "xl/worksheets/sheet1.xml");
  // Style index 0 is the default format, so only an index starting with 1 to 9 counts as styled.
  // The letters are collected per row in document order, so "ABCDEF" also shows that no cell of
  // the row was left out.
  static const std::regex styled(R"re(<c r="([A-Z]+)([0-9]+)"[^>]*\bs="[1-9])re");
  std::map<int, std::string> styled_cols;
  for (std::sregex_iterator it(sheet.begin(), sheet.end(), styled), end; it != end; ++it)
    styled_cols[std::stoi((*it)[2])] += (*it)[1].str();
  const std::map<int, std::string> want_styled = {{3, "ABCDEF"}, {4, "ABCDEF"}, {5, "ABCDEF"}};
  EXPECT_EQ(styled_cols, want_styled);
  EXPECT_EQ(ZipMember("ofile/plain.xlsx", "xl/worksheets/sheet1.xml").find(" s=\""), std::string::npos);
  const std::string styles = ZipMember("ofile/source.xlsx", "xl/styles.xml");
  EXPECT_NE(styles.find(R"(<patternFill patternType="solid"><fgColor rgb="FFFFF2CC")"), std::string::npos) << styles;

  // Widths: A to E as in the plain sheet, F 8.
  const std::regex col(R"re(<col min="(\d+)" max="(\d+)" width="([0-9.]+)")re");
  std::map<int, std::string> widths;
  for (std::sregex_iterator it(sheet.begin(), sheet.end(), col), end; it != end; ++it)
    for (int c = std::stoi((*it)[1]); c <= std::stoi((*it)[2]); ++c) widths[c] = (*it)[3];
  const std::map<int, std::string> want_widths = {{1, "7"}, {2, "20"}, {3, "10"}, {4, "10"}, {5, "22"}, {6, "8"}};
  EXPECT_EQ(widths, want_widths);
}

// --- failures -------------------------------------------------------------------------------

TEST_F(XlsxExportTest, MissingDirectoryFailsAndLeavesNoFile) {
  const XlsxResult r = WriteXlsxReport("no_such_dir/x.xlsx", RowsOf({Row(1, "A", 1, 1, "t")}));
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());
  EXPECT_FALSE(fs::exists("no_such_dir/x.xlsx"));
}

TEST_F(XlsxExportTest, UnfinishedWorkbookWritesNothing) {
  {
    // The inner scope makes the destructor run without a Finish before the file is looked for.
    XlsxReport xlsx;
    ASSERT_TRUE(xlsx.Begin("ofile/dropped.xlsx").ok);
    xlsx.Add(Row(1, "A", 1, 1, "t"));
    EXPECT_EQ(xlsx.Rows(), 1u);
  }
  EXPECT_FALSE(fs::exists("ofile/dropped.xlsx"));
}

TEST_F(XlsxExportTest, AnExistingFileIsNeverOverwritten) {
  // The temporary stream closes at the end of this statement, so the content is on disk before
  // Begin looks at the path.
  std::ofstream("ofile/taken.xlsx") << "someone else's export";
  XlsxReport xlsx;
  EXPECT_FALSE(xlsx.Begin("ofile/taken.xlsx").ok);
  // After a refused Begin, Finish has to fail as well and leave the file as it was.
  EXPECT_FALSE(xlsx.Finish().ok);
  std::ifstream in("ofile/taken.xlsx");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "someone else's export");
}

// The summary sheet's chart data runs on below its tables, where its rows hold nothing else: those
// rows are the bytes the library itself writes for the same cells (the time as an inline string,
// each reading as a "0.0" number, no cell where a curve has no reading), whatever the values
// (ties, negative zero, long fractions) and however the curves' times interleave.
TEST_F(XlsxExportTest, SummaryChartDataBelowTheTablesIsTheLibrarysRows) {
  Summary summary;
  summary.title = "图表";
  const int64_t t0 = 1646438400;  // 2022-03-05 00:00
  Curve a{"A1", {}}, b{"B&2", {}};
  const float samples[] = {8.8f, -0.04f, 23.45f, 0.05f, -12.35f, 100.0f, 3.3f};
  for (int i = 0; i < 400; ++i) a.points.emplace_back(t0 + i * 60, samples[i % 7] + static_cast<float>(i) / 8);
  // Curve a has a point every 60 s, b every 90 s starting at 30 s. So 30 s belongs to b alone, 60
  // s to a alone, and 120 s to both. With 133 shared times the two curves give 567 distinct ones.
  for (int i = 0; i < 300; ++i) b.points.emplace_back(t0 + 30 + i * 90, -samples[i % 7]);  // other times
  summary.temperature = {a, b};
  summary.humidity = {a, b};

  XlsxReport xlsx;
  ASSERT_TRUE(xlsx.Begin("ofile/chart.xlsx").ok);
  xlsx.AddSummary(summary);
  ASSERT_TRUE(xlsx.Finish().ok);
  // The summary is the second sheet, even though no rows were added to the first.
  const std::string sheet = ZipMember("ofile/chart.xlsx", "xl/worksheets/sheet2.xml");

  // Where the chart data stands: its header "记录时间" in row 1, below the last row of the tables.
  static const std::regex header(R"re(<c r="([A-Z]+)1" t="inlineStr"><is><t>记录时间</t>)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(sheet, m, header));
  const std::string data_letters = m[1];
  lxw_col_t data_col = 0;
  // Reads the letters as a base-26 number with A as 1: "AB" gives 1 * 26 + 2 = 28. The decrement
  // below turns that into 27, the zero-based column the library expects.
  for (char ch : data_letters) data_col = static_cast<lxw_col_t>(data_col * 26 + (ch - 'A' + 1));
  --data_col;
  int tables_end = 0;  // rows holding a cell left of the chart data
  static const std::regex cell(R"re(<c r="([A-Z]+)([0-9]+)")re");
  // A shorter column name always lies further left, so length is compared before letters: Z comes
  // before AA, though as plain strings it would sort after it.
  for (std::sregex_iterator it(sheet.begin(), sheet.end(), cell), end; it != end; ++it)
    if (const std::string col = (*it)[1];
        col.size() < data_letters.size() || (col.size() == data_letters.size() && col < data_letters))
      tables_end = std::max(tables_end, std::stoi((*it)[2]));
  // Also protects the loop below, which starts at tables_end - 1 and would wrap around if no table
  // cell had been found.
  ASSERT_GT(tables_end, 1);

  std::vector<int64_t> times;
  for (const Curve* c : {&a, &b})
    for (const auto& p : c->points) times.push_back(p.first);
  // The chart data has one row per distinct time, in ascending order, so a time both curves share
  // must appear once.
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  ASSERT_GT(times.size(), static_cast<size_t>(tables_end) + 100);  // most rows below the tables

  // The same cells of those rows written through the library.
  {
    lxw_workbook_options options{};
    // In this mode the library writes strings inline; a shared string table would give different
    // bytes. Rows must then be written in ascending order, since each is flushed when the next
    // begins.
    options.constant_memory = LXW_TRUE;
    lxw_workbook* wb = workbook_new_opt("ofile/reference.xlsx", &options);
    lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
    // The rows are compared as bytes, style index included, so this format must get the same index
    // as the one in the export. Using another format before it could shift that.
    lxw_format* tenth = workbook_add_format(wb);
    format_set_num_format(tenth, "0.0");
    // Time k stands in zero-based row k + 1, below the header. If the tables end in row 20, k
    // starts at 19 and the first row written is 20, which the file numbers 21.
    for (size_t k = static_cast<size_t>(tables_end) - 1; k < times.size(); ++k) {  // row k + 1 (0-based)
      const auto r = static_cast<lxw_row_t>(k + 1);
      worksheet_write_string(ws, r, data_col, CurveTimeText(times[k]).c_str(), nullptr);
      for (size_t i = 0; i < 2; ++i) {
        const Curve& c = i == 0 ? a : b;
        const auto p =
            std::find_if(c.points.begin(), c.points.end(), [&](const auto& q) { return q.first == times[k]; });
        // The reading goes through its formatted text and back, so the number stored is that
        // text's value and not the float's own long fraction. A time the curve lacks writes
        // nothing.
        if (p != c.points.end())
          worksheet_write_number(ws, r, static_cast<lxw_col_t>(data_col + 1 + i), std::stod(FormatTenth(p->second)),
                                 tenth);
      }
    }
    // Closing is what writes the file, and it frees the workbook with its sheet and format, so it
    // has to come before the file is read.
    ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
  }
  const std::string reference = ZipMember("ofile/reference.xlsx", "xl/worksheets/sheet1.xml");
  // Cuts from the given row to the end of the sheet data, so all later rows are compared too. The
  // closing quote in the search keeps row 21 from matching row 210.
  auto rows_from = [](const std::string& xml, int row) {
    const auto from = xml.find("<row r=\"" + std::to_string(row) + "\"");
    const auto to = xml.find("</sheetData>");
    return from == std::string::npos || to == std::string::npos ? std::string("<none>") : xml.substr(from, to - from);
  };
  EXPECT_EQ(rows_from(sheet, tables_end + 1), rows_from(reference, tables_end + 1));
  // The sheet's extent takes them in.
  const std::string last = data_letters.substr(0, data_letters.size() - 1) + static_cast<char>(data_letters.back() + 2);
  // One row more than there are times, for the header: 567 times end in row 568.
  EXPECT_NE(sheet.find("<dimension ref=\"A1:" + last + std::to_string(times.size() + 1) + "\"/>"), std::string::npos)
      << sheet.substr(0, 400);
}

TEST_F(XlsxExportTest, FinishWithoutBeginFails) {
  XlsxReport xlsx;
  // With no file begun there is nothing to write, and that must be reported as a failure, not as
  // an empty success.
  EXPECT_FALSE(xlsx.Finish().ok);
}

}  // namespace
}  // namespace report

// The PDF report read back with poppler's tools: page count, texts and where they sit on the
// page, embedded font subsets, and the failure codes of the export.
#include "report/pdf_export.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "report/pdf_font.h"
#include "report/pdf_font_file.h"
#include "report/pdf_writer.h"
#include "report/report_row.h"
#include "report_fixture.h"

namespace report {
namespace {

namespace fs = std::filesystem;
using report_test::Quote;
using report_test::RunCommand;
using report_test::WorkDirTest;

struct Word {
  double x_min, y_min, x_max, y_max;
  std::string text;
  double CentreX() const { return (x_min + x_max) / 2; }
};
using Page = std::vector<Word>;

// Words of every page with their boxes (points, from the top-left corner), via pdftotext -bbox.
std::vector<Page> ReadWords(const std::string& pdf) {
  const auto r = RunCommand("pdftotext -bbox " + Quote(pdf) + " - 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<Page> pages;
  static const std::regex token(
      R"re(<page |<word xMin="([0-9.]+)" yMin="([0-9.]+)" xMax="([0-9.]+)" yMax="([0-9.]+)">([^<]*)</word>)re");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), token), end; it != end; ++it) {
    if ((*it)[1].length() == 0) {
      pages.emplace_back();
      continue;
    }
    if (pages.empty()) continue;
    pages.back().push_back({std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]),
                            std::stod((*it)[4]), (*it)[5]});
  }
  return pages;
}

const Word* Find(const Page& page, const std::string& text) {
  for (const Word& w : page)
    if (w.text == text) return &w;
  return nullptr;
}

int PageCount(const std::string& pdf) {
  const auto r = RunCommand("pdfinfo " + Quote(pdf) + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  std::smatch m;
  static const std::regex pages(R"(Pages:\s+(\d+))");
  return std::regex_search(r.out, m, pages) ? std::stoi(m[1]) : -1;
}

std::string PlainText(const std::string& pdf) {
  const auto r = RunCommand("pdftotext -raw " + Quote(pdf) + " - 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
}

// Rows with serial numbers "R1", "R2", ... so each row's text can be found on its page.
RowSource NumberedRows(int count) {
  return [count, next = 0](ReportRow& row) mutable {
    if (next == count) return false;
    ++next;
    row = ReportRow{next, "R" + std::to_string(next), 5.0f, 23.25f, "2024-3-05 08:07:00"};
    return true;
  };
}

class PdfExportTest : public WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    if (!report_test::SystemFontsPresent())
      GTEST_SKIP() << "report fonts not installed (" << report_test::kSystemTitleFont << ", "
                   << report_test::kSystemTableFont << "): run scripts/bootstrap.sh";
    ASSERT_EQ(RunCommand("pdfinfo -v 2>&1").status, 0) << "poppler-utils missing: run scripts/bootstrap.sh";
  }
};

TEST_F(PdfExportTest, ThirtyFourRowsOnTheFirstPageFortyOnEachLater) {
  struct Case {
    int rows;
    int pages;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {34, 1}, {35, 2}, {74, 2}, {75, 3}, {114, 3}, {115, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    const std::string path = "ofile/rows" + std::to_string(c.rows) + ".pdf";
    const PdfResult r = WritePdfReport(path, {"任务", "", ""}, NumberedRows(c.rows));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.code(), 200);
    EXPECT_EQ(r.pages, c.pages);
    EXPECT_EQ(r.rows, static_cast<uint64_t>(c.rows));
    EXPECT_EQ(PageCount(path), c.pages);
  }
}

TEST_F(PdfExportTest, RowTopsFollowThePageRule) {
  ASSERT_TRUE(WritePdfReport("ofile/tops.pdf", {"任务", "", ""}, NumberedRows(75)).ok());
  const auto pages = ReadWords("ofile/tops.pdf");
  ASSERT_EQ(pages.size(), 3u);
  // A row's text lies inside its 20-point box: row n on its page at the listed top.
  struct Case {
    int row;
    std::size_t page;
    double top;
  };
  const Case cases[] = {{1, 0, 140}, {2, 0, 160}, {34, 0, 800}, {35, 1, 20},
                        {36, 1, 40}, {74, 1, 800}, {75, 2, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    const Word* w = Find(pages[c.page], "R" + std::to_string(c.row));
    ASSERT_NE(w, nullptr);
    EXPECT_GT(w->y_min, c.top);
    EXPECT_LT(w->y_max, c.top + 20);
  }
  // The title, caption and header row appear on the first page only.
  EXPECT_NE(Find(pages[0], "编号"), nullptr);
  EXPECT_EQ(Find(pages[1], "编号"), nullptr);
  EXPECT_EQ(Find(pages[2], "任务"), nullptr);
}

TEST_F(PdfExportTest, FirstPageTextsAndPlacement) {
  const std::vector<ReportRow> rows = {{7, "A1001", 5.0f, 23.45f, "2022-3-05 08:07:00"},
                                       {12, "B2002", 23.25f, -0.05f, "2022-3-05 08:06:00"}};
  ASSERT_TRUE(
      WritePdfReport("ofile/texts.pdf", {"冷库验证 K1", "", "2022-03-06 00:00:00"}, RowsOf(rows)).ok());
  const std::string text = PlainText("ofile/texts.pdf");
  for (const char* want : {"冷库验证 K1", "提前数据时间段[所有数据]", "编号", "SN", "温度℃", "湿度%",
                           "记录时间", "A1001", "B2002", "2022-3-05 08:07:00"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;

  const auto pages = ReadWords("ofile/texts.pdf");
  ASSERT_EQ(pages.size(), 1u);
  const Page& p = pages[0];
  struct Case {
    const char* text;
    double centre_x;  // of its cell (or of the page for the title)
    double top, bottom;  // the text lies within
  };
  const Case cases[] = {
      {"冷库验证", 297 - 0, 10, 45},     // title word left of the page centre, baseline at 40
      {"编号", 22 + 40, 120, 140},
      {"记录时间", 442 + 65, 120, 140},
      {"7", 22 + 40, 140, 160},
      {"5.0", 242 + 50, 140, 160},       // " 5.0 ": one space each side, centred in the cell
      {"23.5", 342 + 50, 140, 160},      // a stored 23.45 is just above the tie
      {"23.2", 242 + 50, 160, 180},      // 23.25 is an exact tie: even digit
      {"-0.1", 342 + 50, 160, 180},
      {"12", 22 + 40, 160, 180},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Word* w = Find(p, c.text);
    ASSERT_NE(w, nullptr);
    EXPECT_GT(w->y_min, c.top);
    EXPECT_LT(w->y_max, c.bottom);
    if (std::string(c.text) != "冷库验证") {
      EXPECT_NEAR(w->CentreX(), c.centre_x, 0.5);
    }
  }
  // The title as a whole is centred on x 297.
  const Word* left = Find(p, "冷库验证");
  const Word* right = Find(p, "K1");
  ASSERT_TRUE(left && right);
  EXPECT_NEAR((left->x_min + right->x_max) / 2, 297, 1);
}

TEST_F(PdfExportTest, CaptionShowsTheWindow) {
  struct Case {
    const char* start;
    const char* end;
    const char* want;
  };
  const Case cases[] = {
      {"", "", "提前数据时间段[所有数据]"},
      {"", "2024-03-05 00:00:00", "提前数据时间段[所有数据]"},
      {"2024-03-05 00:00:00", "", "提前数据时间段[2024-03-05 00:00:00 / ]"},
      {"2024-03-05 00:00:00", "2024-03-06 12:00:00",
       "提前数据时间段[2024-03-05 00:00:00 / 2024-03-06 12:00:00]"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(CaptionText(c.start, c.end), c.want);
    const std::string path = "ofile/caption" + std::to_string(++n) + ".pdf";
    ASSERT_TRUE(WritePdfReport(path, {"T", c.start, c.end}, RowsOf({})).ok());
    EXPECT_NE(PlainText(path).find(c.want), std::string::npos);
  }
}

TEST_F(PdfExportTest, EmptyTitleAndMalformedTextStillGiveACompleteDocument) {
  // Malformed UTF-8 must not stop the drawing of the rows after it.
  const std::vector<ReportRow> rows = {{1, "BAD\xff\xfe", 1, 1, "\xe4\xb8"}, {2, "GOOD2", 1, 1, "t"}};
  const PdfResult r = WritePdfReport("ofile/odd.pdf", {"", "", ""}, RowsOf(rows));
  ASSERT_TRUE(r.ok()) << r.error;
  const auto pages = ReadWords("ofile/odd.pdf");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_NE(Find(pages[0], "GOOD2"), nullptr);
  // No title: the first word on the page is the caption.
  ASSERT_FALSE(pages[0].empty());
  EXPECT_GT(pages[0][0].y_min, 80);
}

TEST_F(PdfExportTest, FontsAreEmbeddedAsSubsets) {
  const std::string path = "ofile/fonts.pdf";
  ASSERT_TRUE(WritePdfReport(path, {"任务", "2024-03-05", "2024-03-06"}, NumberedRows(30)).ok());
  const auto r = RunCommand("pdffonts " + Quote(path) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  // Lines "name type encoding emb sub uni object-id" after the two heading lines.
  static const std::regex line(R"((?:^|\n)([^\s-]\S*)\s.*\s(yes|no)\s+(yes|no)\s+(yes|no)\s+\d+\s+\d+)");
  int fonts = 0;
  std::set<std::string> families;
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), end; it != end; ++it) {
    ++fonts;
    SCOPED_TRACE((*it)[0].str());
    EXPECT_EQ((*it)[2], "yes") << "embedded";
    EXPECT_EQ((*it)[3], "yes") << "subset";
    const std::string name = (*it)[1];
    ASSERT_GT(name.size(), 7u);
    EXPECT_EQ(name[6], '+') << "subset tag";
    families.insert(name.substr(7));
  }
  EXPECT_GE(fonts, 2) << r.out;
  EXPECT_EQ(families.size(), 2u) << "one family per font file\n" << r.out;
  // Subsets keep a one-page report small; the font files themselves are several megabytes.
  EXPECT_LT(fs::file_size(path), 100u * 1024);
}

TEST_F(PdfExportTest, ConcurrentExportsShareTheFontsSafely) {
  constexpr int kThreads = 4;
  std::vector<PdfResult> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&results, t] {
      results[t] = WritePdfReport("ofile/par" + std::to_string(t) + ".pdf", {"任务", "", ""},
                                  NumberedRows(40 * t + 10));
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(results[t].ok()) << results[t].error;
    EXPECT_EQ(PageCount("ofile/par" + std::to_string(t) + ".pdf"), results[t].pages);
  }
}

// --- failures -------------------------------------------------------------------------------

TEST_F(PdfExportTest, FailuresMapToTheirCodesAndLeaveNoFile) {
  std::ofstream("not_a_font.ttf") << "plain text, not a font";
  fs::create_directories("a_directory.ttf");
  struct Case {
    const char* name;
    std::string title, table, out;
    PdfStatus status;
    int code;
  };
  const std::string ok_title = kTitleFontFile, ok_table = kTableFontFile;
  const Case cases[] = {
      {"title font missing", "static/fonts/none.ttf", ok_table, "ofile/f.pdf",
       PdfStatus::kTitleFontLoad, 204},
      {"title font not a font", "not_a_font.ttf", ok_table, "ofile/f.pdf",
       PdfStatus::kTitleFontLoad, 204},
      {"title font a directory", "a_directory.ttf", ok_table, "ofile/f.pdf",
       PdfStatus::kTitleFontLoad, 204},
      {"both missing: title first", "none1.ttf", "none2.ttf", "ofile/f.pdf",
       PdfStatus::kTitleFontLoad, 204},
      {"table font missing", ok_title, "static/fonts/none.ttf", "ofile/f.pdf",
       PdfStatus::kTableFontLoad, 206},
      {"table font not a font", ok_title, "not_a_font.ttf", "ofile/f.pdf",
       PdfStatus::kTableFontLoad, 206},
      {"table font missing, no output dir: font first", ok_title, "none.ttf", "nodir/f.pdf",
       PdfStatus::kTableFontLoad, 206},
      {"output directory missing", ok_title, ok_table, "nodir/f.pdf", PdfStatus::kWrite, 207},
      {"output is a directory", ok_title, ok_table, "ofile", PdfStatus::kWrite, 207},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PdfResult r =
        WritePdfReport(c.out, {"任务", "", ""}, NumberedRows(3), PdfFonts{c.title, c.table});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.code(), c.code);
    EXPECT_FALSE(r.error.empty());
    if (c.out != "ofile") {
      EXPECT_FALSE(fs::exists(c.out));
    }
  }
  EXPECT_TRUE(fs::is_empty("ofile"));
}

// The reply of a failed export carries the font's error: the file and the cause, one line.
TEST_F(PdfExportTest, FontFailuresNameTheFileAndTheCause) {
  REQUIRE_REPORT_FONTS();
  std::ofstream("not_a_font.ttf") << "plain text, not a font";
  std::ofstream("empty.ttf").flush();
  fs::create_directories("a_directory.ttf");
  std::string font;
  {
    std::ifstream in(report_test::kSystemTableFont, std::ios::binary);
    font.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GT(font.size(), 4096u);
  std::ofstream("truncated.ttf", std::ios::binary) << font.substr(0, 200);
  // The same font with its outline table renamed: FreeType still opens it, the writer cannot
  // embed it.
  std::string renamed = font;
  const std::size_t glyf = renamed.find("glyf");
  ASSERT_NE(glyf, std::string::npos);
  ASSERT_LT(glyf, 12 + 16 * 64u) << "the tag is found in the table directory";
  renamed.replace(glyf, 4, "xxxx");
  std::ofstream("no_outlines.ttf", std::ios::binary) << renamed;

  struct Case {
    std::string title, table;
    int code;
    std::string error;
  };
  const std::string ok_title = kTitleFontFile, ok_table = kTableFontFile;
  const Case cases[] = {
      {"static/fonts/none.ttf", ok_table, 204, "font static/fonts/none.ttf: No such file or directory"},
      {"a_directory.ttf", ok_table, 204, "font a_directory.ttf: not a regular file"},
      {"not_a_font.ttf", ok_table, 204, "font not_a_font.ttf: FreeType error 2"},
      {"empty.ttf", ok_table, 204, "font empty.ttf: FreeType error 2"},
      {"truncated.ttf", ok_table, 204, "font truncated.ttf: FreeType error 2"},
      {"no_outlines.ttf", ok_table, 204, "font no_outlines.ttf: no TrueType outlines"},
      {ok_title, "not_a_font.ttf", 206, "font not_a_font.ttf: FreeType error 2"},
      {ok_title, "no_outlines.ttf", 206, "font no_outlines.ttf: no TrueType outlines"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title + " / " + c.table);
    const PdfResult r = WritePdfReport("ofile/f.pdf", {"任务", "", ""}, NumberedRows(3), PdfFonts{c.title, c.table});
    EXPECT_EQ(r.code(), c.code);
    EXPECT_EQ(r.error, c.error);
    EXPECT_FALSE(fs::exists("ofile/f.pdf"));
  }
}

TEST_F(PdfExportTest, DefaultFontPathsAreCheckedOnEveryExport) {
  ASSERT_TRUE(WritePdfReport("ofile/1.pdf", {"任务", "", ""}, NumberedRows(1)).ok());
  fs::rename(kTableFontFile, "moved.ttf");
  const PdfResult r = WritePdfReport("ofile/2.pdf", {"任务", "", ""}, NumberedRows(1));
  EXPECT_EQ(r.code(), 206);
  fs::rename("moved.ttf", kTableFontFile);
  EXPECT_TRUE(WritePdfReport("ofile/3.pdf", {"任务", "", ""}, NumberedRows(1)).ok());
}

TEST_F(PdfExportTest, AbandonedOrFailedDocumentsLeaveNoFile) {
  {
    PdfReport pdf;
    ASSERT_TRUE(pdf.Begin("ofile/abandoned.pdf", {"任务", "", ""}).ok());
    EXPECT_TRUE(fs::exists("ofile/abandoned.pdf"));  // streamed while rows come in
    pdf.Add({1, "A", 1, 1, "t"});
    // A second Begin is refused and leaves the document alone.
    EXPECT_EQ(pdf.Begin("ofile/second.pdf", {"任务", "", ""}).status, PdfStatus::kWrite);
    EXPECT_FALSE(fs::exists("ofile/second.pdf"));
    EXPECT_TRUE(fs::exists("ofile/abandoned.pdf"));
  }
  EXPECT_FALSE(fs::exists("ofile/abandoned.pdf"));

  PdfReport failed;
  EXPECT_EQ(failed.Begin("ofile/x.pdf", {"任务", "", ""}, PdfFonts{"none.ttf", kTableFontFile}).code(),
            204);
  failed.Add({1, "A", 1, 1, "t"});  // ignored
  const PdfResult r = failed.Finish();
  EXPECT_EQ(r.code(), 204);  // Finish repeats the failure
  EXPECT_FALSE(fs::exists("ofile/x.pdf"));

  PdfReport never_started;
  EXPECT_FALSE(never_started.Finish().ok());
}

TEST_F(PdfExportTest, WriteErrorIsAWriteFailure) {
  // A file size limit makes the writes fail part-way, like a full disk. Run in a child process
  // so the limit does not touch the rest of the tests.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);  // get EFBIG instead of being killed
    const rlimit limit{16 * 1024, 16 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    const PdfResult r = WritePdfReport("ofile/big.pdf", {"任务", "", ""}, NumberedRows(2000));
    const bool left = fs::exists("ofile/big.pdf");
    _exit(r.status == PdfStatus::kWrite && r.code() == 207 && !r.error.empty() && !left ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "expected a 207 write failure and no file left";
}

TEST_F(PdfExportTest, AnExistingFileIsNeverOverwritten) {
  std::ofstream("ofile/taken.pdf") << "someone else's export";
  const PdfResult r = WritePdfReport("ofile/taken.pdf", {"任务", "", ""}, NumberedRows(1));
  EXPECT_EQ(r.code(), 207);
  std::ifstream in("ofile/taken.pdf");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "someone else's export");
}


// --- the document itself ----------------------------------------------------------------------

// poppler reads the whole document without a complaint: every page rendered (fonts, content
// streams, cross-reference table).
void ExpectCleanRender(const std::string& pdf) {
  const auto r = RunCommand("pdftoppm -r 20 -gray " + Quote(pdf) + " rendered 2>&1 >/dev/null");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "") << "poppler complained about " << pdf;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(".", ec))
    if (e.path().filename().string().rfind("rendered", 0) == 0) fs::remove(e.path(), ec);
}

TEST_F(PdfExportTest, GlyphCodesThatNeedEscapingReadBackUnchanged) {
  // Codes are the font's glyph ids, two bytes each, inside literal strings: find characters of
  // the table font whose glyph id holds a byte that must be escaped there.
  std::string error;
  const auto font = PdfFontFile::Load(kTableFontFile, &error);
  ASSERT_TRUE(font) << error;
  std::string special;
  std::set<int> bytes_seen;
  for (char32_t cp = 0x4E00; cp < 0x9FA5 && bytes_seen.size() < 10; ++cp) {
    const PdfGlyph g = font->Lookup(cp);
    for (const int byte : {g.id >> 8, g.id & 0xFF}) {
      if ((byte == '(' || byte == ')' || byte == '\\' || byte == '\r' || byte == '\n') &&
          bytes_seen.insert(byte * 2 + (byte == (g.id >> 8))).second) {
        std::string utf8;
        utf8 += static_cast<char>(0xE0 | (cp >> 12));
        utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        utf8 += static_cast<char>(0x80 | (cp & 0x3F));
        special += utf8;
      }
    }
  }
  ASSERT_GE(bytes_seen.size(), 5u) << "the font should have glyph ids with every such byte";
  const std::vector<ReportRow> rows = {{1, special, 1, 2, "2024-3-05 08:07:00"},
                                       {2, "(A)\\B", 1, 2, "x"}};
  ASSERT_TRUE(WritePdfReport("ofile/escapes.pdf", {special, "", ""}, RowsOf(rows)).ok());
  const std::string text = PlainText("ofile/escapes.pdf");
  // In the title (title font) and in the row's serial number cell (table font).
  const std::size_t first = text.find(special);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find(special, first + special.size()), std::string::npos) << text;
  EXPECT_NE(text.find("(A)\\B"), std::string::npos) << text;
  ExpectCleanRender("ofile/escapes.pdf");
}

TEST_F(PdfExportTest, FontSubsetsHoldOnlyWhatIsDrawn) {
  // A long report draws few distinct characters: its size grows with the rows, not the fonts.
  const PdfResult small = WritePdfReport("ofile/s.pdf", {"任务", "", ""}, NumberedRows(10));
  const PdfResult large = WritePdfReport("ofile/l.pdf", {"任务", "", ""}, NumberedRows(2000));
  ASSERT_TRUE(small.ok() && large.ok());
  EXPECT_LT(fs::file_size("ofile/s.pdf"), 40u * 1024);
  // Rows cost well under 100 bytes each (borders, positions and glyph codes, compressed).
  EXPECT_LT(fs::file_size("ofile/l.pdf") - fs::file_size("ofile/s.pdf"), 1990u * 100);
  ExpectCleanRender("ofile/s.pdf");
}

TEST_F(PdfExportTest, ExtraPagesComeBeforeTheTable) {
  PdfReport pdf;
  ASSERT_TRUE(pdf.Begin("ofile/extra.pdf", {"任务", "", ""}).ok());
  double title_descent = 0;
  for (int page = 1; page <= 2; ++page) {
    PdfPageCanvas& c = pdf.BeginPage();
    title_descent = c.Descent(PdfFontId::kTitle, 20);
    const std::string heading = "统计" + std::to_string(page);
    const double width = c.TextWidth(PdfFontId::kTitle, 20, heading);
    EXPECT_GT(width, 20);
    EXPECT_GT(c.Ascent(PdfFontId::kTable, 10), 5);
    EXPECT_LT(c.Descent(PdfFontId::kTable, 10), 0);
    c.Text(297 - width / 2, 60, PdfFontId::kTitle, 20, {0.8, 0, 0}, heading);
    c.Text(100, 200, PdfFontId::kTable, 10, {0, 0, 0}, "最高温度 8.0");
    c.FillRect(100, 300, 200, 20, {0.9, 0.9, 0.9});
    c.MoveTo(100, 400);
    c.LineTo(200, 380);
    c.LineTo(300, 420);
    c.Stroke(1.5, {0, 0.4, 0.8});
    c.MoveTo(100, 450);
    c.LineTo(300, 450);
    c.Stroke(0.5, {0.5, 0.5, 0.5}, 3);
    pdf.EndPage();
  }
  const RowSource rows = NumberedRows(35);
  ReportRow row;
  while (rows(row)) pdf.Add(row);
  // Too late for an extra page: the canvas draws nothing and no page is added.
  PdfPageCanvas& late = pdf.BeginPage();
  late.Text(100, 100, PdfFontId::kTable, 10, {0, 0, 0}, "LATE");
  pdf.EndPage();
  const PdfResult r = pdf.Finish();
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.pages, 4);

  const auto pages = ReadWords("ofile/extra.pdf");
  ASSERT_EQ(pages.size(), 4u);
  for (std::size_t p = 0; p < 2; ++p) {
    SCOPED_TRACE(p);
    const Word* heading = Find(pages[p], "统计" + std::to_string(p + 1));
    ASSERT_NE(heading, nullptr);
    EXPECT_NEAR(heading->CentreX(), 297, 0.5);
    EXPECT_NEAR(heading->y_max, 60 - title_descent, 0.01);  // baseline at 60, descender below
    const Word* value = Find(pages[p], "8.0");
    ASSERT_NE(value, nullptr);
    EXPECT_NEAR(value->y_min, 200 - 10 * 0.87890625, 0.01);  // the table font's ascender
    EXPECT_EQ(Find(pages[p], "R1"), nullptr);
  }
  // The table follows unchanged: title page with 34 rows, then the 35th at the top of the next.
  EXPECT_NE(Find(pages[2], "任务"), nullptr);
  EXPECT_NE(Find(pages[2], "R34"), nullptr);
  const Word* r35 = Find(pages[3], "R35");
  ASSERT_NE(r35, nullptr);
  EXPECT_GT(r35->y_min, 20);
  EXPECT_LT(r35->y_max, 40);
  EXPECT_EQ(PlainText("ofile/extra.pdf").find("LATE"), std::string::npos);
  ExpectCleanRender("ofile/extra.pdf");
}

TEST_F(PdfExportTest, MalformedBytesReadBackAsReplacementCharacters) {
  // One U+FFFD per malformed byte, drawn with the font's empty glyph and extracted as U+FFFD.
  const std::vector<ReportRow> rows = {{1, "BAD\xff\xfe", 1, 1, "ok"}};
  ASSERT_TRUE(WritePdfReport("ofile/fffd.pdf", {"T\xc3", "", ""}, RowsOf(rows)).ok());
  const auto pages = ReadWords("ofile/fffd.pdf");
  ASSERT_EQ(pages.size(), 1u);
  const Word* bad = Find(pages[0], "BAD\uFFFD\uFFFD");
  ASSERT_NE(bad, nullptr) << PlainText("ofile/fffd.pdf");
  EXPECT_NEAR(bad->CentreX(), 92 + 75, 0.5);  // centred with the replacement glyphs' width
  EXPECT_NE(Find(pages[0], "T\uFFFD"), nullptr);
}

// --- the standalone report (with a summary) ---------------------------------------------------

// Text of one page (1-based) in content order.
std::string PageRaw(const std::string& pdf, int page) {
  const std::string n = std::to_string(page);
  const auto r = RunCommand("pdftotext -raw -f " + n + " -l " + n + " " + Quote(pdf) + " - 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
}

// Rows "R1", "R2", ... whose origin cycles extracted, filled, entered, edited.
RowSource MarkedRows(int count) {
  return [count, next = 0](ReportRow& row) mutable {
    if (next == count) return false;
    ++next;
    row = ReportRow{next, "R" + std::to_string(next), 5.0f, 23.25f, "2024-3-05 08:07:00"};
    row.origin = static_cast<task::Origin>(next % 4);
    return true;
  };
}

const PdfStandalone kStandalone{true, "TASK00000001", "张工", "D:20240305081502+08'00'"};

TEST_F(PdfExportTest, StandalonePagesRepeatTheHeaderAndCountEveryPage) {
  // 33 rows on the title page, 38 on each later one; the footer names the task and the total.
  struct Case {
    int rows;
    int pages;
  };
  const Case cases[] = {{0, 1}, {33, 1}, {34, 2}, {71, 2}, {72, 3}, {413, 11}, {414, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    const std::string path = "ofile/standalone" + std::to_string(c.rows) + ".pdf";
    const PdfResult r = WritePdfReport(path, {"冷库", "", ""}, NumberedRows(c.rows), {}, kStandalone);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.pages, c.pages);
    EXPECT_EQ(r.rows, static_cast<uint64_t>(c.rows));
    ASSERT_EQ(PageCount(path), c.pages);
    for (int p = 1; p <= c.pages; ++p) {
      SCOPED_TRACE(p);
      const std::string text = PageRaw(path, p);
      const std::string footer = "任务 TASK00000001 第 " + std::to_string(p) + " 页 / 共 " + std::to_string(c.pages) + " 页";
      EXPECT_NE(text.find(footer), std::string::npos) << text;
      EXPECT_NE(text.find("编号 SN 温度℃ 湿度% 记录时间 来源"), std::string::npos) << text;
    }
  }
  ExpectCleanRender("ofile/standalone414.pdf");

  const auto pages = ReadWords("ofile/standalone72.pdf");
  ASSERT_EQ(pages.size(), 3u);
  struct Place {
    int row;
    std::size_t page;
    double top;
  };
  const Place places[] = {{1, 0, 140}, {33, 0, 780}, {34, 1, 40}, {71, 1, 780}, {72, 2, 40}};
  for (const Place& c : places) {
    SCOPED_TRACE(c.row);
    const Word* w = Find(pages[c.page], "R" + std::to_string(c.row));
    ASSERT_NE(w, nullptr);
    EXPECT_GT(w->y_min, c.top);
    EXPECT_LT(w->y_max, c.top + 20);
    EXPECT_NEAR(w->CentreX(), 82 + 75, 0.5);  // the SN column of the standalone table
  }
  for (std::size_t p = 1; p < pages.size(); ++p) {
    SCOPED_TRACE(p);
    const Word* header = Find(pages[p], "记录时间");
    ASSERT_NE(header, nullptr);
    EXPECT_GT(header->y_min, 20);
    EXPECT_LT(header->y_max, 40);
    EXPECT_EQ(Find(pages[p], "冷库"), nullptr) << "the title is on the first table page only";
  }
  // Everything stays within the page and above the bottom margin's limit.
  for (const Page& page : pages)
    for (const Word& w : page) {
      EXPECT_GE(w.x_min, 20) << w.text;
      EXPECT_LE(w.x_max, 575) << w.text;
      EXPECT_LE(w.y_max, 821.89) << w.text;
    }
}

TEST_F(PdfExportTest, StandaloneFooterIsOnSummaryPagesToo) {
  PdfReport pdf;
  ASSERT_TRUE(pdf.Begin("ofile/with_extra.pdf", {"任务", "", ""}, {}, kStandalone).ok());
  for (int page = 1; page <= 2; ++page) {
    PdfPageCanvas& c = pdf.BeginPage();
    c.Text(100, 100, PdfFontId::kTable, 10, {0, 0, 0}, "统计" + std::to_string(page));
    // The second page is left open: the next BeginPage and the first Add end it, footer and all.
    if (page == 1) pdf.EndPage();
  }
  pdf.BeginPage();  // a third extra page, ended by the first row
  const RowSource rows = NumberedRows(40);
  ReportRow row;
  while (rows(row)) pdf.Add(row);
  const PdfResult r = pdf.Finish();
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.pages, 5);
  for (int p = 1; p <= 5; ++p) {
    SCOPED_TRACE(p);
    const std::string text = PageRaw("ofile/with_extra.pdf", p);
    EXPECT_NE(text.find("第 " + std::to_string(p) + " 页 / 共 5 页"), std::string::npos) << text;
  }
  EXPECT_NE(PageRaw("ofile/with_extra.pdf", 2).find("统计2"), std::string::npos);
  EXPECT_NE(PageRaw("ofile/with_extra.pdf", 4).find("R33"), std::string::npos);
  EXPECT_NE(PageRaw("ofile/with_extra.pdf", 5).find("R34"), std::string::npos);
  ExpectCleanRender("ofile/with_extra.pdf");
}

// Pages begun after EndTable lead the document as if drawn before the first row: the same pages
// in the same order, numbered by their place, rendered pixel for pixel alike; rows after EndTable
// are left out.
TEST_F(PdfExportTest, PagesAfterTheTableLeadTheDocumentUnchanged) {
  auto extra_pages = [](PdfReport& pdf) {
    for (int page = 1; page <= 2; ++page) {
      PdfPageCanvas& c = pdf.BeginPage();
      c.Text(100, 100, PdfFontId::kTable, 10, {0, 0, 0}, "统计" + std::to_string(page));
      c.MoveTo(100, 200);
      c.LineTo(300, 240);
      c.Stroke(1, {0, 0.4, 0.8});
      pdf.EndPage();
    }
  };
  auto rows = [](PdfReport& pdf) {
    const RowSource source = NumberedRows(45);
    ReportRow row;
    while (source(row)) pdf.Add(row);
  };
  for (const bool approved : {false, true}) {
    SCOPED_TRACE(approved);
    PdfReport first, after;
    ASSERT_TRUE(first.Begin("ofile/first.pdf", {"任务", "", ""}, {}, kStandalone).ok());
    ASSERT_TRUE(after.Begin("ofile/after.pdf", {"任务", "", ""}, {}, kStandalone).ok());
    if (approved) {
      first.MarkApproved();
      after.MarkApproved();
    }
    extra_pages(first);
    rows(first);
    rows(after);
    after.EndTable();
    ReportRow late;
    late.T_sn = "LATE";
    after.Add(late);
    extra_pages(after);
    const PdfResult a = first.Finish(), b = after.Finish();
    ASSERT_TRUE(a.ok() && b.ok()) << a.error << b.error;
    ASSERT_EQ(b.pages, 4);  // two extra pages, 33 + 12 rows
    EXPECT_EQ(b.rows, 45u);
    for (int p = 1; p <= 4; ++p) {
      SCOPED_TRACE(p);
      const std::string text = PageRaw("ofile/after.pdf", p);
      EXPECT_EQ(text, PageRaw("ofile/first.pdf", p));
      EXPECT_NE(text.find(std::string(approved ? "已批准 " : "") + "第 " + std::to_string(p) + " 页 / 共 4 页"),
                std::string::npos)
          << text;
    }
    EXPECT_NE(PageRaw("ofile/after.pdf", 2).find("统计2"), std::string::npos);
    EXPECT_NE(PageRaw("ofile/after.pdf", 3).find("R33"), std::string::npos);
    EXPECT_EQ(PlainText("ofile/after.pdf").find("LATE"), std::string::npos);
    for (const char* name : {"first", "after"}) {
      const auto r = RunCommand(std::string("pdftoppm -r 40 -gray ofile/") + name + ".pdf rendered-" + name + " 2>&1");
      ASSERT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.out, "") << "poppler complained about " << name;
    }
    for (int p = 1; p <= 4; ++p) {
      auto read = [&](const std::string& name) {
        std::ifstream in("rendered-" + name + "-" + std::to_string(p) + ".pgm", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
      };
      const std::string image = read("first");
      EXPECT_FALSE(image.empty());
      EXPECT_TRUE(image == read("after")) << "page " << p << " renders differently";
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(".", ec))
      if (e.path().filename().string().rfind("rendered", 0) == 0) fs::remove(e.path(), ec);
    fs::remove("ofile/first.pdf", ec);
    fs::remove("ofile/after.pdf", ec);
  }
}

TEST_F(PdfExportTest, StandaloneMarksRowsNotExtractedAndExplainsTheMarks) {
  ASSERT_TRUE(WritePdfReport("ofile/marks.pdf", {"任务", "", ""}, MarkedRows(40), {}, kStandalone).ok());
  // The text tool writes a run of spaces as one.
  const std::string legend = std::regex_replace(std::string(kOriginLegend), std::regex(" +"), " ");
  const std::string first = PageRaw("ofile/marks.pdf", 1);
  EXPECT_NE(first.find(legend), std::string::npos) << first;
  EXPECT_EQ(PageRaw("ofile/marks.pdf", 2).find("来源:"), std::string::npos) << "the legend is on the first table page";

  const auto pages = ReadWords("ofile/marks.pdf");
  ASSERT_EQ(pages.size(), 2u);
  // Row n's mark stands in the source column (x 542, width 30) on the row's line; an extracted row
  // has none there.
  struct Case {
    int row;
    std::size_t page;
    const char* mark;  // "" none
  };
  const Case cases[] = {{1, 0, "补"}, {2, 0, "录"}, {3, 0, "改"}, {4, 0, ""}, {33, 0, "补"}, {36, 1, ""}, {39, 1, "改"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    const Word* sn = Find(pages[c.page], "R" + std::to_string(c.row));
    ASSERT_NE(sn, nullptr);
    const Word* mark = nullptr;
    for (const Word& w : pages[c.page])
      if (w.x_min > 542 && w.x_max < 572 && std::abs(w.y_min - sn->y_min) < 1) mark = &w;
    if (*c.mark == 0) {
      EXPECT_EQ(mark, nullptr) << mark->text;
      continue;
    }
    ASSERT_NE(mark, nullptr);
    EXPECT_EQ(mark->text, c.mark);
    EXPECT_NEAR(mark->CentreX(), 557, 0.5);
  }
  struct Mark {
    task::Origin origin;
    const char* mark;
  };
  for (const Mark& m : {Mark{task::Origin::kExtracted, ""}, Mark{task::Origin::kFilled, "补"},
                        Mark{task::Origin::kEntered, "录"}, Mark{task::Origin::kEdited, "改"}})
    EXPECT_STREQ(OriginMark(m.origin), m.mark);
}

TEST_F(PdfExportTest, StandaloneDocumentInformation) {
  ASSERT_TRUE(WritePdfReport("ofile/info.pdf", {"冷库验证 (K1)", "", ""}, NumberedRows(3), {}, kStandalone).ok());
  const auto info = RunCommand("pdfinfo -rawdates ofile/info.pdf 2>&1");
  ASSERT_EQ(info.status, 0) << info.out;
  for (const char* want : {"Title:           冷库验证 (K1)\n", "Subject:         TASK00000001\n",
                           "Author:          张工\n", "CreationDate:    D:20240305081502+08'00'\n"})
    EXPECT_NE(info.out.find(want), std::string::npos) << want << "\n" << info.out;

  // Without a given moment the document is dated when it is begun, with the zone's offset.
  PdfStandalone now = kStandalone;
  now.created.clear();
  ASSERT_TRUE(WritePdfReport("ofile/now.pdf", {"任务", "", ""}, NumberedRows(1), {}, now).ok());
  const std::string dated = RunCommand("pdfinfo -rawdates ofile/now.pdf 2>&1").out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dated, m, std::regex(R"(CreationDate:\s+(D:\d{14}\S*))"))) << dated;
  const std::time_t after = std::time(nullptr);
  EXPECT_TRUE(m[1].str() == PdfDate(after) || m[1].str() == PdfDate(after - 1)) << m[1].str();
  EXPECT_TRUE(std::regex_match(m[1].str(), std::regex(R"(D:\d{14}\+08'00')"))) << "run under TZ=Asia/Shanghai";

  // The plain report carries no document information.
  ASSERT_TRUE(WritePdfReport("ofile/plain_info.pdf", {"任务", "", ""}, NumberedRows(1)).ok());
  const std::string plain = RunCommand("pdfinfo ofile/plain_info.pdf 2>&1").out;
  for (const char* absent : {"Title:", "Subject:", "Author:", "CreationDate:"})
    EXPECT_EQ(plain.find(absent), std::string::npos) << absent;
}

// PDF dates carry the offset of the process's zone at that moment.
TEST(PdfDateTest, LocalTimeWithTheZonesOffset) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  struct Case {
    const char* zone;
    std::int64_t unix_seconds;
    const char* want;
  };
  const Case cases[] = {
      {"Asia/Shanghai", 0, "D:19700101080000+08'00'"},
      {"Asia/Shanghai", 1709597702, "D:20240305081502+08'00'"},
      {"UTC", 1709597702, "D:20240305001502Z"},
      {"Asia/Kolkata", 1709597702, "D:20240305054502+05'30'"},
      {"America/New_York", 1709597702, "D:20240304191502-05'00'"},  // winter time
      {"America/New_York", 1720000000, "D:20240703054640-04'00'"},  // summer time
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    setenv("TZ", c.zone, 1);
    tzset();
    EXPECT_EQ(PdfDate(c.unix_seconds), c.want);
  }
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(PdfNumberTest, MillionthsRoundToNearestTiesToEven) {
  struct Case {
    double value;
    std::int64_t micro;
  };
  const Case cases[] = {
      {153.7890625, 153789062},  // an exact tie: the even neighbour, as printf("%f") prints it
      {0.0078125, 7812},         // 1/128: ties go down to an even digit...
      {0.0234375, 23438},        // ...or up to one
      {-8.7890625, -8789062},
      {297.1234567, 297123457},
      {12, 12000000},
      {-0.0000004, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {std::numeric_limits<double>::infinity(), 0},
      {2e12, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(PdfWriter::ToMicro(c.value), c.micro);
  }
}

}  // namespace
}  // namespace report

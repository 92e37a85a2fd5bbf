// The report fonts: the files linked under the report's font names must draw every character
// the report prints, and the UTF-8 clean-up that protects both writers.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "report/pdf_font.h"
#include "report/utf8.h"
#include "report_fixture.h"

namespace report {
namespace {

namespace fs = std::filesystem;

std::string Describe(const std::vector<char32_t>& missing) {
  std::string out;
  for (char32_t cp : missing) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X ", static_cast<unsigned>(cp));
    out += buf;
  }
  return out;
}

void ExpectCoverage(const std::string& font, std::string_view sample) {
  SCOPED_TRACE(font);
  std::string error;
  const auto missing = MissingGlyphs(font, sample, &error);
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_TRUE(missing.empty()) << "characters without a drawn glyph: " << Describe(missing);
}

class FontCoverageTest : public report_test::WorkDirTest {};

TEST_F(FontCoverageTest, LinkedFontsDrawEveryPrintedCharacter) {
  if (!report_test::SystemFontsPresent())
    GTEST_SKIP() << "report fonts not installed (" << report_test::kSystemTitleFont << ", "
                 << report_test::kSystemTableFont << "): run scripts/bootstrap.sh";
  // Through the report's own file names, as the export opens them.
  ExpectCoverage(kTitleFontFile, kTitleFontSample);
  ExpectCoverage(kTableFontFile, kTableFontSample);
  // The table font also prints the caption and headers; the title font any task name.
  ExpectCoverage(kTableFontFile, "提前数据时间段[所有数据]编号SN温度℃湿度%记录时间");
}

TEST_F(FontCoverageTest, RepositoryFontLinksWhenPresent) {
  // The run script links the fonts into the source tree's static/fonts; check them too when
  // they exist (they do not on a machine that only bootstrapped and built).
  const fs::path dir = fs::path(KEM_SOURCE_DIR);
  const fs::path title = dir / kTitleFontFile, table = dir / kTableFontFile;
  if (!fs::exists(title) || !fs::exists(table))
    GTEST_SKIP() << "no font links under " << (dir / "static/fonts") << " (made by the run script)";
  ExpectCoverage(title, kTitleFontSample);
  ExpectCoverage(table, kTableFontSample);
}

TEST_F(FontCoverageTest, MissingGlyphsFindsGapsAndLoadErrors) {
  if (!report_test::SystemFontsPresent()) GTEST_SKIP() << "report fonts not installed";
  std::string error;
  // A Hangul syllable and an emoji are not in a GB2312 font.
  const auto missing = MissingGlyphs(kTableFontFile, "A가😀", &error);
  EXPECT_TRUE(error.empty()) << error;
  EXPECT_EQ(missing, (std::vector<char32_t>{U'가', U'😀'}));

  error.clear();
  EXPECT_TRUE(MissingGlyphs("static/fonts/none.ttf", "A", &error).empty());
  EXPECT_FALSE(error.empty());
}

TEST(Utf8Test, MalformedBytesBecomeReplacementCharacters) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii", "T_sn 01", "T_sn 01"},
      {"chinese and symbols", "温度℃ 😀", "温度℃ 😀"},
      {"lone continuation", "a\x80" "b", "a" + r + "b"},
      {"invalid lead", "\xff", r},
      {"truncated at end", "\xe4\xb8", r + r},
      {"overlong slash", "\xc0\xaf", r + r},
      {"surrogate", "\xed\xa0\x80", r + r + r},
      {"above U+10FFFF", "\xf4\x90\x80\x80", r + r + r + r},
      {"embedded NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SanitizeUtf8(c.in), c.want);
  }
}

}  // namespace
}  // namespace report

#pragma once
// Helpers of the report tests: a private working directory laid out like the service's
// ("ofile/", "static/fonts/" with the two report fonts linked to the installed system fonts) and
// running the command-line tools that read the outputs back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "report/pdf_font.h"

namespace report_test {

namespace fs = std::filesystem;

// The Debian font files the report font names are linked to (scripts/bootstrap.sh installs them).
inline const char* kSystemTitleFont = "/usr/share/fonts/truetype/arphic-gkai00mp/gkai00mp.ttf";
inline const char* kSystemTableFont = "/usr/share/fonts/truetype/arphic-gbsn00lp/gbsn00lp.ttf";

inline bool SystemFontsPresent() {
  return fs::exists(kSystemTitleFont) && fs::exists(kSystemTableFont);
}

// Output of a shell command (stdout only) and its exit status.
struct CommandResult {
  int status = -1;
  std::string out;
};
inline CommandResult RunCommand(const std::string& command) {
  CommandResult r;
  std::FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  std::array<char, 65536> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  r.status = pclose(p);
  return r;
}

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A fresh temporary directory that becomes the working directory for the fixture's lifetime.
// It holds "ofile/" and "static/fonts/" with the report font names linked to the system fonts.
class WorkDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    char tmpl[] = "/tmp/kem_report_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "ofile");
    fs::create_directories(dir_ / "static/fonts");
    std::error_code ec;
    fs::create_symlink(kSystemTitleFont, dir_ / report::kTitleFontFile, ec);
    fs::create_symlink(kSystemTableFont, dir_ / report::kTableFontFile, ec);
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    std::error_code ec;
    if (!getenv("KEM_KEEP_REPORT_FILES")) fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  fs::path old_cwd_;
};

#define REQUIRE_REPORT_FONTS()                                                                  \
  do {                                                                                          \
    if (!::report_test::SystemFontsPresent())                                                   \
      GTEST_SKIP() << "report fonts not installed (" << ::report_test::kSystemTitleFont << ", " \
                   << ::report_test::kSystemTableFont << "): run scripts/bootstrap.sh";         \
  } while (0)

}  // namespace report_test

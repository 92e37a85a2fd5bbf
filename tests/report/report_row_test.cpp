// How readings become text, and the names exported files are saved under.
#include <gtest/gtest.h>
#include <time.h>

#include <cstring>
#include <cstdlib>
#include <limits>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "report/export_name.h"
#include "report/report_row.h"

namespace report {
namespace {

TEST(FormatTenthTest, OneDigitRoundedHalfEvenOnTheExactValue) {
  struct Case {
    float value;
    const char* want;
  };
  const Case cases[] = {
      {5.0f, "5.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {23.25f, "23.2"},    // exact tie: even digit
      {23.75f, "23.8"},    // exact tie: even digit upwards
      {0.25f, "0.2"},
      {-18.75f, "-18.8"},
      {23.45f, "23.5"},    // stored as 23.4500007629...: above the tie
      {0.35f, "0.3"},      // stored as 0.3499999940...: below the tie
      {12.3f, "12.3"},
      {-0.04f, "-0.0"},
      {-0.05f, "-0.1"},    // stored as -0.0500000007...
      {99.95f, "99.9"},    // stored as 99.9499969482...: below the tie
      {1234.56f, "1234.6"},
      {-40.0f, "-40.0"},
      {16777216.0f, "16777216.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatTenth(c.value), c.want);
  }
}

TEST(FormatTenthTest, NonFiniteValuesStillGiveText) {
  EXPECT_EQ(FormatTenth(std::numeric_limits<float>::infinity()), "inf");
  EXPECT_EQ(FormatTenth(-std::numeric_limits<float>::infinity()), "-inf");
  EXPECT_FALSE(FormatTenth(std::numeric_limits<float>::quiet_NaN()).empty());
}

// Runs the body with TZ set to the service's zone, restoring the previous zone after.
class ShanghaiTime : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) old_tz_ = tz, had_tz_ = true;
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) setenv("TZ", old_tz_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::string old_tz_;
  bool had_tz_ = false;
};

TEST_F(ShanghaiTime, StampIsFourteenLocalDigits) {
  struct Case {
    std::time_t t;
    const char* want;
  };
  const Case cases[] = {
      {1709597702, "20240305081502"},  // 2024-03-05 00:15:02 UTC
      {0, "19700101080000"},
      {1704038399, "20231231235959"},  // 2023-12-31 15:59:59 UTC
  };
  for (const auto& c : cases) EXPECT_EQ(ExportStamp(c.t), c.want) << c.t;
}

TEST(ExportNameTest, FormAndExtension) {
  const std::regex form(R"(ofile/\d{14}-[0-9A-Za-z]{6}\.(xlsx|pdf))");
  for (const char* ext : {"xlsx", "pdf"}) {
    const std::string name = NewExportName(ext);
    EXPECT_TRUE(std::regex_match(name, form)) << name;
    EXPECT_EQ(name.substr(name.size() - std::strlen(ext)), ext);
  }
  EXPECT_EQ(RandomSuffix(0), "");
  EXPECT_EQ(RandomSuffix(12).size(), 12u);
}

TEST(ExportNameTest, ConcurrentExportsOfOneSecondNeverShareAName) {
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::vector<std::string>> names(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&names, t] {
      for (int i = 0; i < kEach; ++i) names[t].push_back(NewExportName("pdf"));
    });
  for (auto& th : threads) th.join();
  std::set<std::string> suffixes;
  for (const auto& list : names)
    for (const auto& n : list) suffixes.insert(n.substr(6 + 14));  // compare the suffix alone
  EXPECT_EQ(suffixes.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace report

// Wall-clock times: the list and DATETIME texts both ways, the calendar checks, the arithmetic the
// series and gap code uses, and the conversion to and from Unix time in the process's zone
// (Asia/Shanghai as the tests run, and a zone with daylight saving time at its gap and overlap).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "util/time.h"
#include "util/wall_time.h"

namespace {

using util::WallTime;

// 2022-03-05 08:00:00 on the zone-free time line.
constexpr int64_t kT0 = 1646467200;

TEST(WallTime, ParsesTheFormsTheListsTake) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"2022-03-05 08:00:00", kT0},   {"2022-3-5 8:00", kT0},         {"2022-03-05T08:00:05", kT0 + 5},
      {"2022-3-05 08:07:00", kT0 + 420}, {"2022-03-05", kT0 - 8 * 3600}, {"1970-01-01", 0},
      {"1969-12-31 23:59:59", -1},    {"2024-02-29 12:00", 1709208000}, {"2022-02-29 00:00:00", {}},
      {"2022-03-05 24:00:00", {}},    {"2022-03-05 08:60", {}},       {"2022-03-05 08:00:60", {}},
      {"2022-13-01", {}},             {"2022-00-10", {}},             {"2022-03-00", {}},
      {"2022-03-05 08:00:00 ", {}},   {"22-03-05 08:00:00", {}},      {"", {}},
      {"2022-03-05 08", {}},          {"2022/03/05 08:00:00", {}},    {"2022-003-05", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = WallTime::Parse(c.text);
    ASSERT_EQ(t.has_value(), c.want.has_value());
    if (t) {
      EXPECT_EQ(t->Seconds(), *c.want);
    }
  }
}

TEST(WallTime, ReadsDatetimeTextByFixedPlaces) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"2022-03-05 08:00:00", kT0},  {"1970-01-01 00:00:00", 0},    {"9999-12-31 23:59:59", 253402300799},
      {"1000-01-01 00:00:00", -30610224000},                          {"0000-00-00 00:00:00", {}},
      {"2022-3-05 08:00:00", {}},    {"2022-03-05 08:00", {}},      {"2022-03-05T08:00:00", {}},
      {"2022-03-05 08:00:00.5", {}}, {"2022-02-30 08:00:00", {}},   {"2022-03-05 08:0a:00", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = WallTime::ParseSql(c.text);
    ASSERT_EQ(t.has_value(), c.want.has_value());
    if (t) {
      EXPECT_EQ(t->Seconds(), *c.want);
    }
  }
}

TEST(WallTime, WritesTheListAndDatetimeTexts) {
  struct Case {
    int64_t seconds;
    const char *list, *minute, *sql;
  };
  const Case cases[] = {
      {0, "1970-1-01 00:00:00", "1970-1-01 00:00", "1970-01-01 00:00:00"},
      {kT0 + 600, "2022-3-05 08:10:00", "2022-3-05 08:10", "2022-03-05 08:10:00"},
      {kT0 + 600 + 59, "2022-3-05 08:10:59", "2022-3-05 08:10", "2022-03-05 08:10:59"},
      {1703980799, "2023-12-30 23:59:59", "2023-12-30 23:59", "2023-12-30 23:59:59"},
      {-1, "1969-12-31 23:59:59", "1969-12-31 23:59", "1969-12-31 23:59:59"},
      {253402300799, "9999-12-31 23:59:59", "9999-12-31 23:59", "9999-12-31 23:59:59"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    const WallTime t = WallTime::FromSeconds(c.seconds);
    EXPECT_EQ(t.ListText(), c.list);
    EXPECT_EQ(t.ListMinuteText(), c.minute);
    EXPECT_EQ(t.SqlText(), c.sql);
    // Every text reads back as the time it was written from.
    EXPECT_EQ(WallTime::Parse(c.list), t);
    EXPECT_EQ(WallTime::ParseSql(c.sql), t);
    EXPECT_EQ(WallTime::Parse(c.minute), t.Floor(60));
  }
}

TEST(WallTime, ArithmeticOnTheTimeLine) {
  const WallTime a = *WallTime::Parse("2022-03-05 08:10:30");
  const WallTime b = *WallTime::Parse("2022-03-05 07:59:59");
  EXPECT_EQ(a - b, 631);
  EXPECT_EQ(b + 631, a);
  EXPECT_EQ(a - 30, *WallTime::Parse("2022-03-05 08:10"));
  EXPECT_LT(b, a);
  EXPECT_EQ(a.Floor(60).ListText(), "2022-3-05 08:10:00");
  EXPECT_EQ(a.Floor(3600).ListText(), "2022-3-05 08:00:00");
  // Before 1970 the step still starts at or before the time.
  EXPECT_EQ(WallTime::FromSeconds(-1).Floor(60).Seconds(), -60);
  EXPECT_EQ(WallTime::FromSeconds(-60).Floor(60).Seconds(), -60);
  // A day is 86400 seconds whatever the zone does on it.
  EXPECT_EQ(*WallTime::Parse("2022-03-28") - *WallTime::Parse("2022-03-27"), 86400);
}

// Runs f with TZ set to zone, then puts the process's zone back.
template <typename F>
void InZone(const char* zone, F f) {
  const char* before = std::getenv("TZ");
  const std::string saved = before ? before : "";
  setenv("TZ", zone, 1);
  tzset();
  f();
  if (before)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(WallTime, UnixTimeInShanghai) {
  InZone("Asia/Shanghai", [] {
    const WallTime t = WallTime::FromSeconds(kT0);
    EXPECT_EQ(t.ToUnix(), kT0 - 8 * 3600);
    EXPECT_EQ(WallTime::FromUnix(kT0 - 8 * 3600), t);
    for (const int64_t d : {0, 59, 3600, -3601, 86400 * 200}) EXPECT_EQ((t + d).ToUnix(), kT0 + d - 8 * 3600) << d;
  });
}

TEST(WallTime, UnixTimeAtTheDaylightSavingChanges) {
  InZone("Europe/Berlin", [] {
    struct Case {
      const char* wall;
      int64_t unix_seconds;  // what ToUnix gives
      const char* back;      // FromUnix of that instant
    };
    const Case cases[] = {
        // Spring: 02:00 CET becomes 03:00 CEST. The missing hour reads as the hour after it.
        {"2022-03-27 01:59:59", 1648342799, "2022-3-27 01:59:59"},
        {"2022-03-27 02:30:00", 1648344600, "2022-3-27 03:30:00"},
        {"2022-03-27 03:00:00", 1648342800, "2022-3-27 03:00:00"},
        // Autumn: 03:00 CEST becomes 02:00 CET. The hour seen twice reads as its first time.
        {"2022-10-30 01:59:59", 1667087999, "2022-10-30 01:59:59"},
        {"2022-10-30 02:30:00", 1667089800, "2022-10-30 02:30:00"},
        {"2022-10-30 03:00:00", 1667095200, "2022-10-30 03:00:00"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.wall);
      const WallTime t = *WallTime::Parse(c.wall);
      EXPECT_EQ(t.ToUnix(), c.unix_seconds);
      EXPECT_EQ(WallTime::FromUnix(c.unix_seconds).ListText(), c.back);
    }
    // Both instants of the overlap are the same wall-clock time.
    EXPECT_EQ(WallTime::FromUnix(1667089800 + 3600).ListText(), "2022-10-30 02:30:00");
  });
}

}  // namespace

// RFC 3339 texts: fields outside their calendar range are no time (a day 0 once overflowed the
// day count), and every valid text reads as the instant it names.
#include <gtest/gtest.h>
#include <cstdlib>
#include <ctime>

#include <string>

#include "util/time.h"
#include "util/wall_time.h"

namespace {

TEST(Rfc3339, FieldsOutOfRangeAreRejected) {
  for (const char* bad : {
           "0000-03-00T00:00:00z",  // day 0 (found by fuzzing: overflowed the day count)
           "2021-00-10T00:00:00Z", "2021-13-01T00:00:00Z", "2021-06-31T00:00:00Z",
           "2021-02-29T00:00:00Z", "1900-02-29T00:00:00Z", "2021-06-01T24:00:00Z",
           "2021-06-01T23:60:00Z", "2021-06-01T23:59:60Z", "2021-06-01T00:00:00+24:00",
           "2021-06-01T00:00:00-08:60", "9999-99-99T99:99:99Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(util::Time::ParseRfc3339(bad));
  }
}

TEST(Rfc3339, EdgesOfTheRangesRead) {
  struct Case {
    const char* text;
    int64_t unix_seconds;
  };
  const Case cases[] = {
      {"2020-02-29T23:59:59Z", 1583020799},     {"2000-02-29T00:00:00Z", 951782400},
      {"2021-12-31T23:59:59.5Z", 1640995199},   {"1970-01-01T08:00:00+08:00", 0},
      {"1969-12-31T10:01:00-13:59", 0},         {"0000-01-01T00:00:00Z", -62167219200},
      {"9999-12-31T23:59:59Z", 253402300799},   {"2021-06-01t00:05:09z", 1622505909},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = util::Time::ParseRfc3339(c.text);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->UnixSeconds(), c.unix_seconds);
  }
}

}  // namespace

namespace {

// Zone-free seconds of a wall-clock time.
util::WallTime Wall(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  return util::WallTime::FromSeconds(static_cast<int64_t>(timegm(&tm)));
}

}  // namespace

// Wall-clock seconds to Unix seconds in the process's zone: the offsets a thread keeps follow each
// change of TZ, so the same time in another zone gets that zone's instant.
TEST(WallTimeToUnix, EachTimeInItsZonesOffset) {
  struct Case {
    const char* zone;
    util::WallTime wall;
    int64_t unix;
  };
  const Case cases[] = {
      {"Asia/Shanghai", Wall(2022, 3, 5, 8, 0), 1646438400},        // 00:00Z
      {"Asia/Shanghai", Wall(2022, 3, 5, 8, 59), 1646438400 + 3540},  // same hour
      {"Asia/Shanghai", Wall(1969, 12, 31, 23, 30), -30600},          // before 1970: 15:30Z
      {"Europe/Berlin", Wall(2021, 1, 1, 12, 0), 1609498800},          // winter, +01:00
      {"Europe/Berlin", Wall(2021, 7, 1, 12, 0), 1625133600},          // summer, +02:00
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.wall.Seconds()));
    setenv("TZ", c.zone, 1);
    tzset();
    EXPECT_EQ(c.wall.ToUnix(), c.unix);
    EXPECT_EQ((c.wall + 7200).ToUnix(), c.unix + 7200);  // a later hour in the same offset
  }
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
}

// Local time both ways on the offsets each thread keeps per quarter hour, against the C library's
// own answers: around the spring gap and the autumn overlap of Asia/Shanghai (1988) and
// Europe/Berlin (2022), the 00:01 changes of America/St_Johns, the half-hour change of
// Australia/Lord_Howe, Asia/Shanghai's change from its local mean time (at 23:54:17) and a zone
// with leap seconds; each swept twice, so that the second pass reads the kept offsets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "util/time.h"
#include "util/wall_time.h"

namespace {

// Sets TZ for the test's scope, as the service's start does (TZ set, then tzset).
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneScope() {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
};

struct tm Library(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm;
}

// The wall-clock seconds the fields show (not timegm, which counts a zone's leap seconds).
int64_t WallSeconds(const struct tm& tm) {
  return util::WallTime::FromFields({tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                     tm.tm_sec})
      ->Seconds();
}

util::WallTime::Fields FieldsOf(int64_t wall_seconds) { return util::WallTime::FromSeconds(wall_seconds).Parts(); }

int64_t Mktime(int64_t wall_seconds) {
  const auto f = FieldsOf(wall_seconds);
  struct tm tm {};
  tm.tm_year = f.year - 1900;
  tm.tm_mon = f.month - 1;
  tm.tm_mday = f.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.minute;
  tm.tm_sec = f.second;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

// The instants the library reads as a wall-clock second (none in a gap, two in an overlap),
// earliest first: of the clock's shifts from Unix time over the 30 hours either side.
std::vector<int64_t> InstantsOf(int64_t wall) {
  std::vector<int64_t> out;
  for (int64_t k = -30; k <= 30; ++k) {
    const int64_t at = wall + k * 3600;
    const int64_t u = wall - (WallSeconds(Library(at)) - at);
    if (WallSeconds(Library(u)) == wall && std::find(out.begin(), out.end(), u) == out.end()) out.push_back(u);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Checks one instant and one wall-clock second against the library.
void Check(int64_t unix_seconds, int64_t wall) {
  const struct tm lib = Library(unix_seconds);
  const util::LocalParts p = util::ToLocal(unix_seconds);
  ASSERT_EQ((std::vector<long>{p.year, p.month, p.day, p.hour, p.minute, p.second, p.gmt_offset}),
            (std::vector<long>{lib.tm_year + 1900, lib.tm_mon + 1, lib.tm_mday, lib.tm_hour, lib.tm_min, lib.tm_sec,
                               lib.tm_gmtoff}))
      << "unix " << unix_seconds;
  const std::vector<int64_t> instants = InstantsOf(wall);
  const int64_t got = util::LocalToUnix(wall);
  const auto f = FieldsOf(wall);
  const auto from_fields = util::FromLocal(f.year, f.month, f.day, f.hour, f.minute, f.second);
  ASSERT_TRUE(from_fields) << "wall " << wall;
  EXPECT_EQ(*from_fields, got) << "wall " << wall;
  EXPECT_EQ(util::WallTime::FromSeconds(wall).ToUnix(), got) << "wall " << wall;
  if (instants.empty()) {
    // In a gap: mktime's reading, the clock before the change.
    EXPECT_EQ(got, Mktime(wall)) << "gap, wall " << wall;
  } else {
    // The earlier instant of an overlap; mktime gives either, depending on its last call.
    EXPECT_EQ(got, instants.front()) << "wall " << wall;
    const int64_t lib_unix = Mktime(wall);
    EXPECT_TRUE(lib_unix == instants.front() || lib_unix == instants.back()) << "wall " << wall;
  }
}

TEST(LocalTime, MatchesTheLibraryAroundChangesOfOffset) {
  struct Case {
    const char* zone;
    int64_t change;  // Unix seconds of the change of offset
  };
  const Case cases[] = {
      {"Asia/Shanghai", 577216800},         // 1988-04-17 02:00 CST -> 03:00 CDT
      {"Asia/Shanghai", 589914000},         // 1988-09-11 02:00 CDT -> 01:00 CST
      {"Asia/Shanghai", -2177481943},       // 1901-01-01 00:00 LMT -> 1900-12-31 23:54:17 CST
      {"Europe/Berlin", 1648342800},        // 2022-03-27 02:00 CET -> 03:00 CEST
      {"Europe/Berlin", 1667091600},        // 2022-10-30 03:00 CEST -> 02:00 CET
      {"America/St_Johns", 1112499060},     // 2005-04-03 00:01 NST -> 01:01 NDT
      {"America/St_Johns", 1130639460},     // 2005-10-30 00:01 NDT -> 2005-10-29 23:01 NST
      {"Australia/Lord_Howe", 1664638200},  // 2022-10-02 02:00 +1030 -> 02:30 +11
      {"Australia/Lord_Howe", 1648911600},  // 2022-04-03 02:00 +11 -> 01:30 +1030
      {"right/Europe/Berlin", 1648342827},  // the same change, with 27 leap seconds before it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.change));
    const ZoneScope zone(c.zone);
    const int64_t wall = WallSeconds(Library(c.change));
    for (int pass = 0; pass < 2; ++pass) {
      for (int64_t d = -3 * 3600; d <= 3 * 3600; d += 59) Check(c.change + d, wall + d);
      for (int64_t d = -120; d <= 120; ++d) Check(c.change + d, wall + d);
    }
  }
}

// The table of the two zones the service runs in most, as the conversions gave them before the
// offsets were kept: the wall-clock time, its instant, and that instant read back.
TEST(LocalTime, GapAndOverlapOfShanghaiAndBerlin) {
  struct Case {
    const char* zone;
    const char* wall;
    int64_t unix_seconds;
    const char* back;  // ToLocal of the instant
    long offset;       // its offset
  };
  const Case cases[] = {
      // Shanghai, spring 1988: 02:00 CST becomes 03:00 CDT; 02:30 is read by the clock before.
      {"Asia/Shanghai", "1988-04-17 01:59:59", 577216799, "1988-4-17 01:59:59", 28800},
      {"Asia/Shanghai", "1988-04-17 02:30:00", 577218600, "1988-4-17 03:30:00", 32400},
      {"Asia/Shanghai", "1988-04-17 03:00:00", 577216800, "1988-4-17 03:00:00", 32400},
      // Autumn 1988: 02:00 CDT becomes 01:00 CST; 01:30 is its first instant.
      {"Asia/Shanghai", "1988-09-11 00:59:59", 589910399, "1988-9-11 00:59:59", 32400},
      {"Asia/Shanghai", "1988-09-11 01:30:00", 589912200, "1988-9-11 01:30:00", 32400},
      {"Asia/Shanghai", "1988-09-11 02:00:00", 589917600, "1988-9-11 02:00:00", 28800},
      {"Asia/Shanghai", "2022-03-05 08:00:00", 1646438400, "2022-3-05 08:00:00", 28800},
      // Berlin, spring 2022: 02:00 CET becomes 03:00 CEST.
      {"Europe/Berlin", "2022-03-27 01:59:59", 1648342799, "2022-3-27 01:59:59", 3600},
      {"Europe/Berlin", "2022-03-27 02:30:00", 1648344600, "2022-3-27 03:30:00", 7200},
      {"Europe/Berlin", "2022-03-27 03:00:00", 1648342800, "2022-3-27 03:00:00", 7200},
      // Autumn 2022: 03:00 CEST becomes 02:00 CET.
      {"Europe/Berlin", "2022-10-30 01:59:59", 1667087999, "2022-10-30 01:59:59", 7200},
      {"Europe/Berlin", "2022-10-30 02:30:00", 1667089800, "2022-10-30 02:30:00", 7200},
      {"Europe/Berlin", "2022-10-30 03:00:00", 1667095200, "2022-10-30 03:00:00", 3600},
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.zone) + " " + c.wall);
      const ZoneScope zone(c.zone);
      const util::WallTime wall = *util::WallTime::Parse(c.wall);
      EXPECT_EQ(wall.ToUnix(), c.unix_seconds);
      const auto f = wall.Parts();
      EXPECT_EQ(util::FromLocal(f.year, f.month, f.day, f.hour, f.minute, f.second), c.unix_seconds);
      EXPECT_EQ(util::WallTime::FromUnix(c.unix_seconds).ListText(), c.back);
      EXPECT_EQ(util::ToLocal(c.unix_seconds).gmt_offset, c.offset);
    }
  }
  // The overlap's second instant reads as the same wall-clock time.
  const ZoneScope zone("Europe/Berlin");
  EXPECT_EQ(util::WallTime::FromUnix(1667089800 + 3600).ListText(), "2022-10-30 02:30:00");
  EXPECT_EQ(util::ToLocal(1667089800 + 3600).gmt_offset, 3600);
}

// A change of TZ is followed from the next conversion on, also without tzset and for a thread that
// kept the old zone's offsets of the same quarter hours.
TEST(LocalTime, FollowsAChangeOfZone) {
  const int64_t unix_seconds = 1656676800;  // 2022-07-01 12:00:00Z
  const ZoneScope scope("Europe/Berlin");
  EXPECT_EQ(util::ToLocal(unix_seconds).hour, 14);
  EXPECT_EQ(util::FromLocal(2022, 7, 1, 14, 0, 0), unix_seconds);
  setenv("TZ", "Asia/Shanghai", 1);
  EXPECT_EQ(util::ToLocal(unix_seconds).hour, 20);
  EXPECT_EQ(util::FromLocal(2022, 7, 1, 20, 0, 0), unix_seconds);
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(util::ToLocal(unix_seconds).hour, 12);
  EXPECT_EQ(util::LocalToUnix(unix_seconds), unix_seconds);
  unsetenv("TZ");
  tzset();
  EXPECT_EQ(util::ToLocal(unix_seconds).hour, Library(unix_seconds).tm_hour);
  setenv("TZ", "Europe/Berlin", 1);
  EXPECT_EQ(util::ToLocal(unix_seconds).hour, 14);
}

}  // namespace

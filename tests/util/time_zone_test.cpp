// Pinning the process's time zone: with TZ unset the zone file is named once, and every local-time
// conversion answers as before; a TZ that is set stays as it is.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "util/time.h"

namespace {

// Conversions both ways over instants around daylight-saving changes of several zones, in winter
// and summer, and at the epoch.
std::vector<long long> Sample() {
  std::vector<long long> out;
  for (const int64_t s : {0LL, 577036800LL /* 1988-04-15 */, 1616893200LL /* 2021-03-28 01:00Z */,
                          1635642000LL /* 2021-10-31 01:00Z */, 1700000000LL, 4102444800LL}) {
    const auto p = util::ToLocal(s);
    out.insert(out.end(), {p.year, p.month, p.day, p.hour, p.minute, p.second, p.gmt_offset});
    out.push_back(util::FromLocal(p.year, p.month, p.day, p.hour, p.minute, p.second).value_or(-1));
    out.push_back(util::FromLocal(2021, 3, 28, 2, 30, 0).value_or(-1));  // in a spring gap in Europe
  }
  return out;
}

// Runs body in a child; true when the child exited 0.
template <class F>
bool InChild(F body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body() ? 0 : 1);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(TimeZone, PinningAnUnsetZoneChangesNoConversion) {
  EXPECT_TRUE(InChild([] {
    unsetenv("TZ");
    tzset();
    const auto before = Sample();
    if (!util::PinLocalTimeZone()) return false;
    const char* tz = std::getenv("TZ");
    if (!tz || std::string(tz) != ":/etc/localtime") return false;
    return Sample() == before && !util::PinLocalTimeZone();
  }));
}

TEST(TimeZone, ASetZoneIsKept) {
  for (const char* zone : {"Asia/Shanghai", "Europe/Berlin", "UTC", ""}) {
    SCOPED_TRACE(zone);
    EXPECT_TRUE(InChild([zone] {
      setenv("TZ", zone, 1);
      tzset();
      const auto before = Sample();
      if (util::PinLocalTimeZone()) return false;
      return std::string(std::getenv("TZ")) == zone && Sample() == before;
    }));
  }
}

// The offset as clients are shown it: sign, hours and minutes, whole minutes only.
TEST(TimeZone, OffsetText) {
  struct Case {
    long seconds;
    const char* want;
  } const cases[] = {{28800, "+08:00"}, {0, "+00:00"}, {-10800, "-03:00"}, {19800, "+05:30"},
                     {-34200, "-09:30"}, {20700, "+05:45"}, {50400, "+14:00"}, {-59, "-00:00"}, {61, "+00:01"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(util::OffsetText(c.seconds), c.want);
  }
}

// The zone's name from TZ: a name or rule as it stands, a zone file read back to its name; the
// zone of /etc/localtime when TZ is unset or names that file.
TEST(TimeZone, LocalZoneName) {
  struct Case {
    const char* tz;  // nullptr: unset
    std::string want;
  };
  const std::string system = [] {
    std::error_code ec;
    const std::string t = std::filesystem::canonical("/etc/localtime", ec).string();
    const size_t at = t.rfind("/zoneinfo/");
    return ec || at == std::string::npos ? std::string() : t.substr(at + 10);
  }();
  const std::vector<Case> cases = {
      {"Asia/Shanghai", "Asia/Shanghai"},
      {":Europe/Berlin", "Europe/Berlin"},
      {"CST-8", "CST-8"},
      {"/usr/share/zoneinfo/America/New_York", "America/New_York"},
      {":/usr/share/zoneinfo/posix/Asia/Tokyo", "Asia/Tokyo"},
      {"/no/such/zone/file", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    EXPECT_TRUE(InChild([&] {
      setenv("TZ", c.tz, 1);
      return util::LocalZoneName() == c.want;
    }));
  }
  if (!system.empty()) {
    for (const char* tz : {static_cast<const char*>(nullptr), ":/etc/localtime"}) {
      SCOPED_TRACE(tz ? tz : "unset");
      EXPECT_TRUE(InChild([&] {
        if (tz) {
          setenv("TZ", tz, 1);
        } else {
          unsetenv("TZ");
        }
        return util::LocalZoneName() == system;
      }));
    }
  }
}

}  // namespace

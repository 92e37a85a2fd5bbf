// The time texts the service reads: DATETIME texts ("YYYY-MM-DD HH:MM:SS[.ffffff]", local time),
// RFC 3339 texts and the time bounds of list queries. A parsed time prints and, printed as
// RFC 3339, reads back as the same instant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "util/time.h"

namespace {

// The service's conversions against the C library's, for the instant and for its wall-clock time.
void CheckAgainstLibrary(int64_t secs) {
  if (secs < -(int64_t{1} << 40) || secs > (int64_t{1} << 40)) return;
  const time_t tt = static_cast<time_t>(secs);
  struct tm want {};
  if (!localtime_r(&tt, &want)) return;
  const util::LocalParts got = util::ToLocal(secs);
  if (got.year != want.tm_year + 1900 || got.month != want.tm_mon + 1 || got.day != want.tm_mday ||
      got.hour != want.tm_hour || got.minute != want.tm_min || got.second != want.tm_sec ||
      got.gmt_offset != want.tm_gmtoff)
    __builtin_trap();
  struct tm in = want;
  in.tm_isdst = -1;
  const time_t expect = mktime(&in);
  const auto back = util::FromLocal(want.tm_year + 1900, want.tm_mon + 1, want.tm_mday, want.tm_hour, want.tm_min,
                                    want.tm_sec);
  if (expect != static_cast<time_t>(-1) && (!back || *back != static_cast<int64_t>(expect))) __builtin_trap();
}

void CheckPrints(const util::Time& t) {
  const std::string rfc = t.Rfc3339();
  const std::string sql = t.Sql();
  if (!t.set) {
    if (!sql.empty()) __builtin_trap();
    return;
  }
  CheckAgainstLibrary(t.UnixSeconds());
  const util::LocalParts p = util::ToLocal(t.UnixSeconds());
  // Four-digit years and whole-minute offsets print exactly; others (zone offsets with seconds
  // before 1901, years past 9999) are not texts the service reads back.
  if (p.year < 0 || p.year > 9999 || p.gmt_offset % 60 != 0) return;
  const auto back = util::Time::ParseRfc3339(rfc);
  if (!back || !(*back == t)) __builtin_trap();
  if (util::Time::ParseSql(sql) == std::nullopt) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with a history of daylight-saving time and a local-mean-time offset with seconds.
  setenv("TZ", "Asia/Shanghai", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto t = util::Time::ParseSql(text)) CheckPrints(*t);
  if (const auto t = util::Time::ParseRfc3339(text)) CheckPrints(*t);
  (void)util::UsableTimeBound(text);
  return 0;
}

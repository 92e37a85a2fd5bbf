// The time texts the service reads: DATETIME texts ("YYYY-MM-DD HH:MM:SS[.ffffff]", local time),
// RFC 3339 texts and the time bounds of list queries. A parsed time prints and, printed as
// RFC 3339, reads back as the same instant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/time.h"

namespace {

void CheckPrints(const util::Time& t) {
  const std::string rfc = t.Rfc3339();
  const std::string sql = t.Sql();
  if (!t.set) {
    if (!sql.empty()) __builtin_trap();
    return;
  }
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

/*
 * Converts wall-clock times between a zone-free count of seconds, calendar fields and text. Parse
 * and ParseSql only split text into Fields; FromFields then has InCalendar check the ranges before
 * anything is counted. The text methods go the other way, through Parts and the shared Text. Only
 * FromUnix and ToUnix depend on the process's time zone, by way of ToLocal and LocalToUnix.
 */
#include "util/wall_time.h"

#include <cstdio>

#include "util/civil.h"
#include "util/time.h"

namespace util {
namespace {

constexpr int64_t kDay = 86400;




bool InCalendar(const WallTime::Fields& f) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month has to be checked before it indexes kDays below; the day's upper limit waits until
  // the month's length is known.
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.hour < 0 || f.hour > 23 || f.minute < 0 || f.minute > 59 ||
      f.second < 0 || f.second > 59)
    return false;
  const bool leap = (f.year % 4 == 0 && f.year % 100 != 0) || f.year % 400 == 0;
  return f.day <= (f.month == 2 && leap ? 29 : kDays[f.month - 1]);
}

// Writes exactly two digits, so v must be 0 to 99, and returns the position after them so that
// calls can be chained.
char* PutTwo(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// "yyyy-m-dd hh:mm[:ss]" (padded_month: "yyyy-mm-dd ...") of f.
std::string Text(const WallTime::Fields& f, bool padded_month, bool seconds) {
  // PutTwo can't write a sign or a fifth year digit, so such years go through snprintf and its
  // larger buffer.
  if (f.year < 0 || f.year > 9999) {
    char buf[80];
    const int n = seconds ? std::snprintf(buf, sizeof buf, padded_month ? "%04d-%02d-%02d %02d:%02d:%02d"
                                                                        : "%04d-%d-%02d %02d:%02d:%02d",
                                          f.year, f.month, f.day, f.hour, f.minute, f.second)
                          : std::snprintf(buf, sizeof buf, padded_month ? "%04d-%02d-%02d %02d:%02d"
                                                                        : "%04d-%d-%02d %02d:%02d",
                                          f.year, f.month, f.day, f.hour, f.minute);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  // The longest form, "2022-03-05 08:07:00", takes 19 characters; the length comes from p, so no
  // terminator is written.
  char buf[20];
  char* p = PutTwo(buf, f.year / 100);
  p = PutTwo(p, f.year % 100);
  *p++ = '-';
  if (padded_month || f.month >= 10)
    p = PutTwo(p, f.month);
  else
    *p++ = static_cast<char>('0' + f.month);
  *p++ = '-';
  p = PutTwo(p, f.day);
  *p++ = ' ';
  p = PutTwo(p, f.hour);
  *p++ = ':';
  p = PutTwo(p, f.minute);
  if (seconds) {
    *p++ = ':';
    p = PutTwo(p, f.second);
  }
  return std::string(buf, static_cast<size_t>(p - buf));
}

}  // namespace

std::optional<WallTime> WallTime::FromFields(const Fields& f) {
  if (!InCalendar(f)) return std::nullopt;
  const int64_t days = DaysFromCivil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day));
  return FromSeconds(days * kDay + f.hour * 3600 + f.minute * 60 + f.second);
}

WallTime::Fields WallTime::Parts() const {
  // Rounding down keeps rest within 0 to 86399 before 1970 too: s_ = -1 gives day -1 and rest
  // 86399, which is 1969-12-31 23:59:59.
  const int64_t days = FloorDiv(s_, kDay);
  const int64_t rest = s_ - days * kDay;
  Fields f;
  CivilFromDays(days, f.year, f.month, f.day);
  f.hour = static_cast<int>(rest / 3600);
  f.minute = static_cast<int>(rest / 60 % 60);
  f.second = static_cast<int>(rest % 60);
  return f;
}

std::optional<WallTime> WallTime::Parse(std::string_view text) {
  size_t i = 0;
  // A run of 1..max digits; absent when there is none.
  auto number = [&](size_t max) -> std::optional<int> {
    const size_t from = i;
    int v = 0;
    while (i < text.size() && i - from < max && text[i] >= '0' && text[i] <= '9') v = v * 10 + (text[i++] - '0');
    if (i == from) return std::nullopt;
    return v;
  };
  auto sep = [&](char c) {
    if (i >= text.size() || text[i] != c) return false;
    ++i;
    return true;
  };
  Fields f;
  const auto y = number(4);
  // number(4) also accepts shorter runs, so i != 4 is what refuses "22-3-5"; a fifth digit fails
  // at the '-'.
  if (!y || i != 4 || !sep('-')) return std::nullopt;
  const auto mo = number(2);
  if (!mo || !sep('-')) return std::nullopt;
  const auto d = number(2);
  if (!d) return std::nullopt;
  f.year = *y;
  f.month = *mo;
  f.day = *d;
  // A date alone skips this block and keeps the zero time of day that Fields starts with.
  if (i < text.size()) {
    if (!sep(' ') && !sep('T')) return std::nullopt;
    const auto hh = number(2);
    if (!hh || !sep(':')) return std::nullopt;
    const auto mm = number(2);
    if (!mm) return std::nullopt;
    f.hour = *hh;
    f.minute = *mm;
    if (i < text.size()) {
      if (!sep(':')) return std::nullopt;
      const auto ss = number(2);
      if (!ss) return std::nullopt;
      f.second = *ss;
    }
    // Anything left over refuses the text, a fraction such as "08:00:00.5" included.
    if (i != text.size()) return std::nullopt;
  }
  return FromFields(f);
}

std::optional<WallTime> WallTime::ParseSql(std::string_view s) {
  // Fixed places, digits read by hand: this runs once per reading on the statistics' read.
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  static constexpr unsigned char kDigits[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
  // A character below '0' wraps round to a large unsigned value ('/' becomes 255), so one
  // comparison refuses both sides of the digit range.
  for (const unsigned char k : kDigits)
    if (static_cast<unsigned char>(s[k] - '0') > 9) return std::nullopt;
  auto two = [&](size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); };
  Fields f;
  f.year = two(0) * 100 + two(2);
  f.month = two(5);
  f.day = two(8);
  f.hour = two(11);
  f.minute = two(14);
  f.second = two(17);
  // The digits alone may still form month 0 or 30 February; FromFields turns those away.
  return FromFields(f);
}

std::string WallTime::ListText() const { return Text(Parts(), false, true); }
std::string WallTime::ListMinuteText() const { return Text(Parts(), false, false); }
std::string WallTime::SqlText() const { return Text(Parts(), true, true); }

WallTime WallTime::FromUnix(int64_t unix_seconds) {
  const LocalParts p = ToLocal(unix_seconds);
  const int64_t days = DaysFromCivil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day));
  // FromSeconds does no range check, so a second of 60 from a zone with leap seconds counts into
  // the next minute.
  return FromSeconds(days * kDay + p.hour * 3600 + p.minute * 60 + p.second);
}

int64_t WallTime::ToUnix() const { return LocalToUnix(s_); }

}  // namespace util

#include "util/time.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace util {
namespace {

bool ReadInt(std::string_view s, size_t pos, size_t len, int& out) {
  if (pos + len > s.size()) return false;
  const char* b = s.data() + pos;
  for (size_t i = 0; i < len; ++i)
    if (b[i] < '0' || b[i] > '9') return false;
  return std::from_chars(b, b + len, out).ec == std::errc();
}

// Reads ".ffffff..." at pos into microseconds; returns the position after the fraction.
size_t ReadFraction(std::string_view s, size_t pos, int64_t& us) {
  us = 0;
  if (pos >= s.size() || s[pos] != '.') return pos;
  ++pos;
  int64_t scale = 100000;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    us += (s[pos] - '0') * scale;
    scale /= 10;
    ++pos;
  }
  return pos;
}

int64_t DaysFromCivil(int y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<int64_t>(era) * 146097 + static_cast<int64_t>(doe) - 719468;
}

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

Time Time::Now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return Time{std::chrono::duration_cast<std::chrono::microseconds>(now).count(), true};
}

bool PinLocalTimeZone() {
  if (std::getenv("TZ") != nullptr) return false;
  if (setenv("TZ", ":/etc/localtime", 0) != 0) return false;
  tzset();
  return true;
}

LocalParts ToLocal(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  return LocalParts{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                    tm.tm_min,         tm.tm_sec,     tm.tm_gmtoff};
}

std::optional<int64_t> FromLocal(int year, int month, int day, int hour, int minute, int second) {
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60)
    return std::nullopt;
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  const time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1) && !(year == 1969 || year == 1970)) return std::nullopt;
  return static_cast<int64_t>(t);
}

namespace {

// width decimal digits of v (0 <= v < 10^width) at p.
void PutDigits(char* p, int width, long v) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

void Time::AppendRfc3339(std::string& out) const {
  if (!set) {
    out += "0001-01-01T00:00:00Z";
    return;
  }
  const int64_t secs = UnixSeconds();
  const int64_t frac = unix_us - secs * 1000000;
  const LocalParts p = ToLocal(secs);
  char buf[64];
  size_t n = 0;
  if (p.year >= 0 && p.year <= 9999) {
    PutDigits(buf, 4, p.year);
    buf[4] = '-';
    PutDigits(buf + 5, 2, p.month);
    buf[7] = '-';
    PutDigits(buf + 8, 2, p.day);
    buf[10] = 'T';
    PutDigits(buf + 11, 2, p.hour);
    buf[13] = ':';
    PutDigits(buf + 14, 2, p.minute);
    buf[16] = ':';
    PutDigits(buf + 17, 2, p.second);
    n = 19;
  } else {
    n = static_cast<size_t>(std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", p.year, p.month,
                                          p.day, p.hour, p.minute, p.second));
  }
  if (frac != 0) {
    buf[n] = '.';
    PutDigits(buf + n + 1, 6, static_cast<long>(frac));
    n += 7;
    while (buf[n - 1] == '0') --n;
  }
  if (p.gmt_offset == 0) {
    buf[n++] = 'Z';
  } else {
    const long off = p.gmt_offset < 0 ? -p.gmt_offset : p.gmt_offset;
    buf[n] = p.gmt_offset < 0 ? '-' : '+';
    PutDigits(buf + n + 1, 2, (off / 3600) % 100);
    buf[n + 3] = ':';
    PutDigits(buf + n + 4, 2, (off % 3600) / 60);
    n += 6;
  }
  out.append(buf, n);
}

std::string Time::Rfc3339() const {
  std::string out;
  AppendRfc3339(out);
  return out;
}

std::string Time::Sql() const {
  if (!set) return "";
  const LocalParts p = ToLocal(UnixSeconds());
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month,
                              p.day, p.hour, p.minute, p.second);
  return std::string(buf, n);
}

std::optional<Time> Time::ParseSql(std::string_view s) {
  int y, mo, d, h = 0, mi = 0, se = 0;
  if (!ReadInt(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !ReadInt(s, 5, 2, mo) ||
      s[7] != '-' || !ReadInt(s, 8, 2, d))
    return std::nullopt;
  int64_t us = 0;
  if (s.size() > 10) {
    if ((s[10] != ' ' && s[10] != 'T') || !ReadInt(s, 11, 2, h) || s.size() < 19 || s[13] != ':' ||
        !ReadInt(s, 14, 2, mi) || s[16] != ':' || !ReadInt(s, 17, 2, se))
      return std::nullopt;
    if (ReadFraction(s, 19, us) != s.size()) return std::nullopt;
  }
  if (y == 0 && mo == 0 && d == 0) return Time{};
  const auto secs = FromLocal(y, mo, d, h, mi, se);
  if (!secs) return std::nullopt;
  return Time{*secs * 1000000 + us, true};
}

std::optional<Time> Time::ParseRfc3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (s.size() < 20 || !ReadInt(s, 0, 4, y) || s[4] != '-' || !ReadInt(s, 5, 2, mo) ||
      s[7] != '-' || !ReadInt(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') ||
      !ReadInt(s, 11, 2, h) || s[13] != ':' || !ReadInt(s, 14, 2, mi) || s[16] != ':' ||
      !ReadInt(s, 17, 2, se))
    return std::nullopt;
  int64_t us = 0;
  size_t pos = ReadFraction(s, 19, us);
  if (pos >= s.size()) return std::nullopt;
  long offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else {
    int oh, om;
    if ((s[pos] != '+' && s[pos] != '-') || !ReadInt(s, pos + 1, 2, oh) || pos + 3 >= s.size() ||
        s[pos + 3] != ':' || !ReadInt(s, pos + 4, 2, om) || om > 59)
      return std::nullopt;
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  }
  if (pos != s.size()) return std::nullopt;
  // Fields out of their calendar range (a day 0 or 31 June, hour 24, offset hour 24) are no time.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || se > 59 ||
      std::labs(offset) >= 24 * 3600)
    return std::nullopt;
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && se == 0 && us == 0 && offset == 0)
    return Time{};
  const int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  const int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - offset;
  return Time{secs * 1000000 + us, true};
}

bool UsableTimeBound(std::string_view bound) {
  size_t chars = 0;
  for (const char c : bound)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++chars >= 2) return true;
  return false;
}

std::string LocalStamp14() {
  const LocalParts p = ToLocal(Time::Now().UnixSeconds());
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", p.year, p.month, p.day, p.hour,
                p.minute, p.second);
  return buf;
}

}  // namespace util

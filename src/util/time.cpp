#include "util/time.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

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

std::string LocalZoneName() {
  const char* env = std::getenv("TZ");
  std::string tz = env ? env : "";
  if (!tz.empty() && tz.front() == ':') tz.erase(0, 1);
  if (!tz.empty() && tz.front() != '/') return tz;
  const std::string file = tz.empty() ? "/etc/localtime" : tz;
  std::error_code ec;
  const std::string target = std::filesystem::canonical(file, ec).string();
  if (!ec) {
    static constexpr std::string_view kDir = "/zoneinfo/";
    if (const size_t at = target.rfind(kDir); at != std::string::npos) {
      std::string name = target.substr(at + kDir.size());
      for (const std::string_view tree : {"posix/", "right/"})
        if (name.rfind(tree, 0) == 0) name.erase(0, tree.size());
      if (!name.empty()) return name;
    }
  }
  if (file == "/etc/localtime") {
    std::ifstream in("/etc/timezone");
    std::string line;
    if (std::getline(in, line)) {
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
      return line;
    }
  }
  return "";
}

std::string OffsetText(long seconds_east) {
  const long minutes = (seconds_east < 0 ? -seconds_east : seconds_east) / 60;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", seconds_east < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return buf;
}

namespace {

LocalParts LibraryToLocal(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  return LocalParts{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                    tm.tm_min,         tm.tm_sec,     tm.tm_gmtoff};
}

std::optional<int64_t> LibraryFromLocal(int year, int month, int day, int hour, int minute, int second) {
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

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Calendar date of a day count from 1970-01-01.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

// The C library's local-time conversions take one process-wide lock (and look up TZ) on every
// call, and the service's threads convert every time they read or write a record. Within an hour
// that holds no change of offset a conversion is a fixed shift, so each thread keeps the shifts of
// the hours it last met, for the TZ it met them under. An hour with a change of offset in it (or a
// zone with leap seconds) is never kept and goes to the library each time.
struct HourShifts {
  static constexpr int kSlots = 64;
  struct Slot {
    int64_t hour = INT64_MIN;  // hour number: UTC hours for ToLocal, local hours for FromLocal
    int64_t shift = 0;         // ToLocal: seconds east of UTC; FromLocal: Unix seconds at hh:00:00
  };
  std::string tz;
  bool valid = false;
  Slot to_local[kSlots];
  Slot from_local[kSlots];

  // Whether shifts may be used; forgets them all when TZ changed since they were kept.
  bool Usable() {
    const char* now = std::getenv("TZ");
    if (!now) return false;  // the zone file is looked up afresh on every call
    if (!valid || tz != now) {
      tz = now;
      valid = true;
      for (auto& s : to_local) s.hour = INT64_MIN;
      for (auto& s : from_local) s.hour = INT64_MIN;
    }
    return true;
  }
};

thread_local HourShifts hour_shifts;

LocalParts Shifted(int64_t unix_seconds, int64_t offset) {
  const int64_t local = unix_seconds + offset;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t rest = local - days * 86400;
  LocalParts p{};
  CivilFromDays(days, p.year, p.month, p.day);
  p.hour = static_cast<int>(rest / 3600);
  p.minute = static_cast<int>(rest / 60 % 60);
  p.second = static_cast<int>(rest % 60);
  p.gmt_offset = static_cast<long>(offset);
  return p;
}

// Hours since 1970-01-01 00:00 of a wall-clock hour. Days past the month's end count on into the
// next month, as the library counts them.
int64_t LocalHourNumber(int year, int month, int day, int hour) {
  return DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 24 + hour;
}

bool SameParts(const LocalParts& a, const LocalParts& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second && a.gmt_offset == b.gmt_offset;
}

}  // namespace

LocalParts ToLocal(int64_t unix_seconds) {
  constexpr int64_t kFar = int64_t{1} << 50;
  HourShifts& hs = hour_shifts;
  if (unix_seconds < -kFar || unix_seconds > kFar || !hs.Usable()) return LibraryToLocal(unix_seconds);
  const int64_t hour = FloorDiv(unix_seconds, 3600);
  HourShifts::Slot& slot = hs.to_local[static_cast<uint64_t>(hour) % HourShifts::kSlots];
  if (slot.hour == hour) return Shifted(unix_seconds, slot.shift);
  const LocalParts first = LibraryToLocal(hour * 3600);
  const LocalParts last = LibraryToLocal(hour * 3600 + 3599);
  if (first.gmt_offset == last.gmt_offset && SameParts(first, Shifted(hour * 3600, first.gmt_offset)) &&
      SameParts(last, Shifted(hour * 3600 + 3599, first.gmt_offset))) {
    slot.hour = hour;
    slot.shift = first.gmt_offset;
    return Shifted(unix_seconds, slot.shift);
  }
  return LibraryToLocal(unix_seconds);
}

std::optional<int64_t> FromLocal(int year, int month, int day, int hour, int minute, int second) {
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60)
    return std::nullopt;
  HourShifts& hs = hour_shifts;
  // A leap second counts into the next hour, which may have another offset.
  if (second == 60 || !hs.Usable()) return LibraryFromLocal(year, month, day, hour, minute, second);
  const int64_t local_hour = LocalHourNumber(year, month, day, hour);
  HourShifts::Slot& slot = hs.from_local[static_cast<uint64_t>(local_hour) % HourShifts::kSlots];
  if (slot.hour != local_hour) {
    // Kept only when both ends of the hour exist once, an hour apart, and read back as that hour.
    const auto first = LibraryFromLocal(year, month, day, hour, 0, 0);
    const auto last = LibraryFromLocal(year, month, day, hour, 59, 59);
    if (!first || !last || *last - *first != 3599) return LibraryFromLocal(year, month, day, hour, minute, second);
    const LocalParts back = LibraryToLocal(*first);
    if (LocalHourNumber(back.year, back.month, back.day, back.hour) != local_hour || back.minute != 0 ||
        back.second != 0)
      return LibraryFromLocal(year, month, day, hour, minute, second);
    slot.hour = local_hour;
    slot.shift = *first;
  }
  return slot.shift + minute * 60 + second;
}

namespace {

// width decimal digits of v (0 <= v < 10^width) at p.
void PutDigits(char* p, int width, long v) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// The 19 characters of AppendDateTime at p.
void PutDateTime(char* p, int year, int month, int day, char separator, int hour, int minute, int second) {
  PutDigits(p, 4, year);
  p[4] = '-';
  PutDigits(p + 5, 2, month);
  p[7] = '-';
  PutDigits(p + 8, 2, day);
  p[10] = separator;
  PutDigits(p + 11, 2, hour);
  p[13] = ':';
  PutDigits(p + 14, 2, minute);
  p[16] = ':';
  PutDigits(p + 17, 2, second);
}

}  // namespace

void AppendDateTime(std::string& out, int year, int month, int day, char separator, int hour, int minute, int second) {
  char buf[19];
  PutDateTime(buf, year, month, day, separator, hour, minute, second);
  out.append(buf, sizeof buf);
}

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
    PutDateTime(buf, p.year, p.month, p.day, 'T', p.hour, p.minute, p.second);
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

}  // namespace util

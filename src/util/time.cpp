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

#include <unistd.h>

#include "util/civil.h"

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



// The C library's local-time conversions take one process-wide lock on every call, and mktime
// looks TZ up again each time; the service converts every time it reads or writes a record. A
// zone changes its offset at a few instants only, on quarter hours, so each thread keeps the
// offsets the library gave per hour: where the hour's two ends agree and the clock is a plain shift
// of Unix time, the whole hour has that offset (changes are months apart); an hour with a change
// in it is kept as its four quarters, each checked the same way. A quarter with a change inside it
// (the 00:01 changes of some zones, a zone's change from its local mean time) or a zone with leap
// seconds goes to the library on every call. Local hours (wall-clock seconds) keep, quarter by
// quarter, the shift to Unix time that those offsets give, the spring gap and the autumn overlap
// included.
struct ZoneHours {
  static constexpr int64_t kQuarter = 900;
  static constexpr int kSlots = 64;
  enum class Kind : int8_t { kShift, kLibrary };
  struct Slot {
    int64_t hour = INT64_MIN;  // hour number: UTC hours for to_local, local hours for to_unix
    int64_t shift[4] = {};     // per quarter; to_local: seconds east of UTC; to_unix: Unix less local
    Kind kind[4] = {};
    bool once = false;         // to_local: the hour was met once and not yet checked
  };
  // TZ as last seen, and where it was seen: its entry in the environment (or the environment's
  // end when TZ was unset) and the text the entry pointed to. As long as that entry still points
  // to that text, TZ is what it was, and the environment is not searched.
  char** env = nullptr;
  char** entry = nullptr;
  const char* entry_text = nullptr;
  bool seen = false;  // TZ was looked at once
  bool tz_set = false;
  std::string tz;
  Slot to_local[kSlots];
  Slot to_unix[kSlots];

  // Brings the kept offsets in line with TZ: when TZ changed since they were kept, the library is
  // told (tzset) and they are all forgotten.
  void Follow() {
    if (env != nullptr && environ == env && *entry == entry_text) return;
    const char* now = std::getenv("TZ");
    if (!seen || (now != nullptr) != tz_set || (now != nullptr && tz != now)) {
      if (seen) tzset();
      seen = true;
      tz_set = now != nullptr;
      tz = now ? now : "";
      for (auto& s : to_local) s.hour = INT64_MIN;
      for (auto& s : to_unix) s.hour = INT64_MIN;
    }
    env = environ;
    entry = nullptr;
    entry_text = nullptr;
    if (env == nullptr) return;  // no environment: looked at on every call
    char** e = env;
    for (; *e != nullptr; ++e)
      if (now != nullptr && *e + 3 == now) break;  // "TZ=" and its value
    entry = e;
    entry_text = *e;
  }

  static Slot& Of(Slot (&slots)[kSlots], int64_t hour) { return slots[static_cast<uint64_t>(hour) % kSlots]; }
};

thread_local ZoneHours zone_hours;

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

bool SameParts(const LocalParts& a, const LocalParts& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second && a.gmt_offset == b.gmt_offset;
}

int64_t LocalSeconds(const LocalParts& p) {
  return DaysFromCivil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day)) * 86400 +
         p.hour * 3600 + p.minute * 60 + p.second;
}

// Far enough from 1970 that hour numbers and shifts cannot overflow, near enough for any date.
constexpr int64_t kFar = int64_t{1} << 50;

// Whether the library reads [from, to] as one plain shift of Unix time; its offset at from.
bool PlainSpan(int64_t from, int64_t to, int64_t& offset) {
  const LocalParts first = LibraryToLocal(from);
  const LocalParts last = LibraryToLocal(to);
  offset = first.gmt_offset;
  return first.gmt_offset == last.gmt_offset && SameParts(first, Shifted(from, offset)) &&
         SameParts(last, Shifted(to, offset));
}

// The kept entry of the UTC hour of unix_seconds (|unix_seconds| < kFar), made when missing.
const ZoneHours::Slot& UnixHour(ZoneHours& zh, int64_t unix_seconds) {
  const int64_t hour = FloorDiv(unix_seconds, 3600);
  ZoneHours::Slot& slot = ZoneHours::Of(zh.to_local, hour);
  if (slot.hour == hour && !slot.once) return slot;
  slot.hour = hour;
  slot.once = false;
  int64_t offset = 0;
  if (PlainSpan(hour * 3600, hour * 3600 + 3599, offset)) {
    for (int q = 0; q < 4; ++q) {
      slot.shift[q] = offset;
      slot.kind[q] = ZoneHours::Kind::kShift;
    }
    return slot;
  }
  for (int q = 0; q < 4; ++q) {
    const int64_t start = hour * 3600 + q * ZoneHours::kQuarter;
    slot.kind[q] = PlainSpan(start, start + ZoneHours::kQuarter - 1, offset) ? ZoneHours::Kind::kShift
                                                                            : ZoneHours::Kind::kLibrary;
    slot.shift[q] = offset;
  }
  return slot;
}

int QuarterOf(int64_t seconds, int64_t hour) { return static_cast<int>((seconds - hour * 3600) / ZoneHours::kQuarter); }

// The offset of every instant of the UTC quarter of unix_seconds; absent when the quarter is not
// one plain offset or the offset is not whole quarter hours (then a local quarter does not map
// onto one UTC quarter).
std::optional<int64_t> QuarterOffset(ZoneHours& zh, int64_t unix_seconds) {
  const ZoneHours::Slot& slot = UnixHour(zh, unix_seconds);
  const int q = QuarterOf(unix_seconds, slot.hour);
  if (slot.kind[q] != ZoneHours::Kind::kShift || slot.shift[q] % ZoneHours::kQuarter != 0) return std::nullopt;
  return slot.shift[q];
}

// The shift to Unix time of the local quarter starting at `start`; absent when the library is to
// be asked instant by instant. Of the offsets a day before and a day after (a zone changes its
// offset at most once in between), the first whose instant reads back as this quarter wins, so a
// quarter seen twice is its earlier instant; a quarter no instant reads as (the spring gap) is read
// by the clock before the change, the instant the new clock shows later.
std::optional<int64_t> LocalQuarterShift(ZoneHours& zh, int64_t start) {
  const auto before = QuarterOffset(zh, start - 86400);
  if (!before) return std::nullopt;
  const auto at_before = QuarterOffset(zh, start - *before);
  if (!at_before) return std::nullopt;
  if (*at_before == *before) return -*before;
  const auto after = QuarterOffset(zh, start + 86400);
  const auto at_after = after ? QuarterOffset(zh, start - *after) : std::nullopt;
  if (!at_after) return std::nullopt;
  return *at_after == *after ? -*after : -*before;
}

// The kept entry of the local hour of local_seconds (|local_seconds| < kFar), made when missing.
const ZoneHours::Slot& LocalHour(ZoneHours& zh, int64_t local_seconds) {
  const int64_t hour = FloorDiv(local_seconds, 3600);
  ZoneHours::Slot& slot = ZoneHours::Of(zh.to_unix, hour);
  if (slot.hour == hour) return slot;
  for (int q = 0; q < 4; ++q) {
    const auto shift = LocalQuarterShift(zh, hour * 3600 + q * ZoneHours::kQuarter);
    slot.kind[q] = shift ? ZoneHours::Kind::kShift : ZoneHours::Kind::kLibrary;
    slot.shift[q] = shift.value_or(0);
  }
  slot.hour = hour;
  return slot;
}

}  // namespace

LocalParts ToLocal(int64_t unix_seconds) {
  if (unix_seconds < -kFar || unix_seconds > kFar) return LibraryToLocal(unix_seconds);
  ZoneHours& zh = zone_hours;
  zh.Follow();
  // An hour met for the first time costs one call of the library, as without kept offsets
  // (instants of many ages are met once each); it is checked and kept when it is met again.
  const int64_t hour = FloorDiv(unix_seconds, 3600);
  ZoneHours::Slot& first = ZoneHours::Of(zh.to_local, hour);
  if (first.hour != hour) {
    first.hour = hour;
    first.once = true;
    return LibraryToLocal(unix_seconds);
  }
  const ZoneHours::Slot& slot = UnixHour(zh, unix_seconds);
  const int q = QuarterOf(unix_seconds, slot.hour);
  if (slot.kind[q] == ZoneHours::Kind::kShift) return Shifted(unix_seconds, slot.shift[q]);
  return LibraryToLocal(unix_seconds);
}

int64_t LocalToUnix(int64_t local_seconds) {
  if (local_seconds > -kFar && local_seconds < kFar) {
    ZoneHours& zh = zone_hours;
    zh.Follow();
    const ZoneHours::Slot& slot = LocalHour(zh, local_seconds);
    const int q = QuarterOf(local_seconds, slot.hour);
    if (slot.kind[q] == ZoneHours::Kind::kShift) return local_seconds + slot.shift[q];
  }
  // The same rules, instant by instant, on the library's local times (leap seconds included).
  auto shift = [](int64_t unix_seconds) { return LocalSeconds(ToLocal(unix_seconds)) - unix_seconds; };
  const int64_t before = shift(local_seconds - 86400);
  if (LocalSeconds(ToLocal(local_seconds - before)) == local_seconds) return local_seconds - before;
  const int64_t after = shift(local_seconds + 86400);
  if (LocalSeconds(ToLocal(local_seconds - after)) == local_seconds) return local_seconds - after;
  return local_seconds - before;
}

std::optional<int64_t> FromLocal(int year, int month, int day, int hour, int minute, int second) {
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60)
    return std::nullopt;
  // Days past the month's end count on into the next month, as the library counts them. A leap
  // second counts into the next minute, which the library alone can place in a zone that has them.
  const int64_t local =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
      minute * 60 + second;
  if (second == 60 || local <= -kFar || local >= kFar) return LibraryFromLocal(year, month, day, hour, minute, second);
  return LocalToUnix(local);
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

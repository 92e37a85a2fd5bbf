#pragma once
// Points in time as the service stores and prints them: DATETIME columns read and written in the
// server process's local time zone, JSON in RFC 3339 with the local offset.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util {

struct Time {
  // Microseconds since the Unix epoch; meaningful only when set is true. An unset Time is the
  // "zero time": NULL in the database, 0001-01-01T00:00:00Z in JSON.
  int64_t unix_us = 0;
  bool set = false;

  static Time Now();
  static Time FromUnixSeconds(int64_t s) { return Time{s * 1000000, true}; }
  int64_t UnixSeconds() const { return unix_us / 1000000 - (unix_us % 1000000 < 0 ? 1 : 0); }

  // RFC 3339 with fractional seconds only when they are not zero, local offset ("Z" at UTC).
  std::string Rfc3339() const;
  // Rfc3339() appended to out (ASCII only).
  void AppendRfc3339(std::string& out) const;
  // "YYYY-MM-DD HH:MM:SS" in local time (what a DATETIME column holds); "" for the zero time.
  std::string Sql() const;

  // Reads "YYYY-MM-DD HH:MM:SS[.ffffff]" (also "YYYY-MM-DD") as local time. Absent on malformed
  // text; the all-zero MySQL date reads as the zero time.
  static std::optional<Time> ParseSql(std::string_view text);
  // Reads RFC 3339 ("2021-06-01T08:05:09+08:00", "...Z", with optional fraction). Absent when a
  // field is outside its calendar range (month 13, 30 February, hour 24, second 60, offset 24:00).
  static std::optional<Time> ParseRfc3339(std::string_view text);

  friend bool operator==(const Time&, const Time&) = default;
};

// Fixes the process's time zone once, before any thread starts. Without TZ in the environment the C
// library looks at the zone file /etc/localtime again on every conversion (a stat per call); naming
// that same file in TZ (":/etc/localtime") gives the same zone and rules, read once. A TZ that is
// already set is left alone. Answers whether TZ was set here.
bool PinLocalTimeZone();

// The name of the process's local zone: TZ when it names a zone or rule ("Asia/Shanghai",
// "CST-8"), else the zone file behind TZ or /etc/localtime read back to its name under zoneinfo/,
// else /etc/timezone; "" when none of them tells.
std::string LocalZoneName();
// "+08:00", "-03:30", "+00:00" of an offset in seconds east of UTC (whole minutes shown).
std::string OffsetText(long seconds_east);

// Appends "yyyy-mm-dd" separator "hh:mm:ss" (year 0 to 9999, fields in their ranges).
void AppendDateTime(std::string& out, int year, int month, int day, char separator, int hour, int minute, int second);

// Local broken-down time of a Unix second count (thread-safe). The zone is TZ as it stands: a
// change of TZ (setenv) is followed from the next conversion on.
struct LocalParts {
  int year, month, day, hour, minute, second;
  long gmt_offset;  // seconds east of UTC
};
LocalParts ToLocal(int64_t unix_seconds);
// Unix seconds of a local wall-clock time; absent when the fields are out of range. Days past the
// month's end count on into the next month. A time in a spring gap names no instant and is read by
// the clock before the change (02:30 on the day the clock goes from 02:00 to 03:00 is the instant
// the new clock shows as 03:30); a time in an autumn overlap names two and gives the earlier.
std::optional<int64_t> FromLocal(int year, int month, int day, int hour, int minute, int second);
// The same for a wall-clock time given as seconds since 1970-01-01 00:00:00 on a calendar without
// zone (util::WallTime's count).
int64_t LocalToUnix(int64_t local_seconds);

// A time bound passed by a caller (reading or task data windows) takes part in a query only when it
// has at least 2 characters; UTF-8 continuation bytes are not characters of their own.
bool UsableTimeBound(std::string_view bound);

}  // namespace util

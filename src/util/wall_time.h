#pragma once
// Wall-clock readings: a date and a time of day as a clock shows them, without a zone. This is
// what a DATETIME column holds and what the task data lists print; the readings of a task are
// compared, subtracted and bucketed on this time line, and only turned into Unix time (in the
// service's zone, the process's TZ) where an instant is needed (chart times, moments of the
// uniformity).
//
// The value is the count of seconds since 1970-01-01 00:00:00 on a calendar without zone or
// leap seconds, so every day has 86400 of them and differences are plain subtraction.
//
// Zones with daylight saving time: a wall-clock time in the spring gap (e.g. 02:30 on the day
// Europe/Berlin moves from 02:00 to 03:00) names no instant; ToUnix reads it by the clock before
// the change, the instant the new clock shows an hour later (02:30 is read as 03:30 CEST), as
// mktime does.
// A time in the autumn overlap (02:30 on the day the clock goes back from 03:00 to 02:00) names
// two instants; ToUnix gives the earlier one (02:30 CEST), whatever came before. FromUnix of
// either instant reads 02:30, so the two are one wall-clock time.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util {

class WallTime {
 public:
  constexpr WallTime() = default;  // 1970-01-01 00:00:00
  static constexpr WallTime FromSeconds(int64_t seconds) {
    WallTime w;
    w.s_ = seconds;
    return w;
  }
  // Seconds since 1970-01-01 00:00:00 on the zone-free time line.
  constexpr int64_t Seconds() const { return s_; }

  struct Fields {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  };
  // Absent when a field is outside its calendar range (month 13, 30 February, hour 24, second 60).
  static std::optional<WallTime> FromFields(const Fields& f);
  Fields Parts() const;

  // A date-time text as the task data lists take their bounds: "2022-03-05 08:00:00", also
  // "2022-3-5 8:00", "2022-03-05T08:00:00" or a date alone (its midnight); a four-digit year, the
  // other fields of one or two digits, seconds optional. Absent when malformed or not a calendar
  // time.
  static std::optional<WallTime> Parse(std::string_view text);
  // The text of a DATETIME column as the database layer hands it over: exactly
  // "YYYY-MM-DD HH:MM:SS". Absent otherwise (the zero date included).
  static std::optional<WallTime> ParseSql(std::string_view text);

  // "2022-3-05 08:07:00": the task data lists' form (the month without a leading zero).
  std::string ListText() const;
  // "2022-3-05 08:07": the same to the minute, as the continuity check quotes a reading.
  std::string ListMinuteText() const;
  // "2022-03-05 08:07:00": DATETIME text, for binding and for normalised texts.
  std::string SqlText() const;

  // The wall-clock time of an instant in the service's zone.
  static WallTime FromUnix(int64_t unix_seconds);
  // The instant of this wall-clock time in the service's zone (see above for the gap and the
  // overlap). Cheap per reading: the zone's offsets are kept per quarter hour (util::LocalToUnix).
  int64_t ToUnix() const;

  constexpr WallTime operator+(int64_t seconds) const { return FromSeconds(s_ + seconds); }
  constexpr WallTime operator-(int64_t seconds) const { return FromSeconds(s_ - seconds); }
  // Seconds from b to a.
  friend constexpr int64_t operator-(WallTime a, WallTime b) { return a.s_ - b.s_; }
  // The start of the step of `step` seconds (> 0) this time falls in, steps counted from 1970;
  // Floor(60) is the time to the minute.
  constexpr WallTime Floor(int64_t step) const {
    const int64_t q = s_ / step - ((s_ % step != 0) && (s_ < 0));
    return FromSeconds(q * step);
  }
  friend constexpr auto operator<=>(WallTime, WallTime) = default;

 private:
  int64_t s_ = 0;
};

}  // namespace util

#pragma once
// Calibration certificates as numbers: a certificate's points, the correction they define, the
// dates that bound it and which of several certificates is in force at an instant. Pure: nothing
// is read from anywhere (the table and its routes are in calibration_model.h).
//
// Correction. A point says that the logger indicated `Indicated` where the reference read
// `Reference`; its correction is Reference − Indicated (°C for "T", %RH for "RH"). The correction
// at a reading x is interpolated linearly between the two points of its quantity whose Indicated
// values enclose x, and held at the end point's correction beyond the first or the last point. A
// quantity without points is not corrected.
//
// Rounding. Point values are kept to 4 decimals (ten-thousandths, half away from zero). A reading
// (one decimal, in tenths) plus its correction is computed exactly as a fraction and rounded half
// away from zero to one decimal, the resolution the readings are stored with: every figure built
// on corrected values then comes from tenths, as it does from raw ones. Example: points (0.0 →
// +0.1) and (30.0 → +0.4) give 15.0 + 0.25 = 15.25, stored as 15.3; 5.0 + 0.15 = 5.15 as 5.2;
// −3.0 + 0.05 = −2.95 as −3.0 (half away from zero); 40.0 beyond the last point gets +0.4: 40.4.
//
// Dates. A certificate covers its logger from Cal_date to Due_date, both ends included. A date
// alone means the start of that day for Cal_date and its last second (23:59:59) for Due_date, so a
// certificate due on 2023-03-05 still covers readings of that day. Overlapping certificates of one
// logger are allowed: at each instant the covering certificate with the latest Cal_date wins (the
// one added last, by Id, when two have the same Cal_date).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_fwd.h"
#include "util/time.h"

namespace device {

// Points of one quantity a certificate may hold (at least one point in all).
inline constexpr size_t kMaxPointsPerQuantity = 10;
// Point values are kept in units of 1 / kPointScale.
inline constexpr int64_t kPointScale = 10000;

enum class Quantity { kT, kRH };
const char* QuantityName(Quantity q);  // "T", "RH"

struct CalibrationPoint {
  Quantity quantity = Quantity::kT;
  int64_t reference = 0, indicated = 0;  // in 1 / kPointScale
  double Reference() const { return static_cast<double>(reference) / kPointScale; }
  double Indicated() const { return static_cast<double>(indicated) / kPointScale; }
};

// The points of a `Points` text: a JSON list of {"Quantity": "T" | "RH", "Reference": number,
// "Indicated": number} (a number may also come as a decimal text, "0.1"). Absent when the text is
// not such a list, a value is missing, not numeric or not finite, a quantity is unknown, there is
// no point at all, a quantity has more than kMaxPointsPerQuantity points or two points of one
// quantity share their Indicated value (the interpolation would be undefined). The points keep
// the order given.
std::optional<std::vector<CalibrationPoint>> ParseCalibrationPoints(std::string_view text);

// [{"Quantity", "Reference", "Indicated"}, ...] of the points (values as decimals).
util::Json PointsJson(const std::vector<CalibrationPoint>& points);

// The correction of one quantity of one certificate. Copyable, small (two short vectors).
class CorrectionCurve {
 public:
  CorrectionCurve() = default;  // no points: corrects nothing
  CorrectionCurve(const std::vector<CalibrationPoint>& points, Quantity q);

  bool empty() const { return x_.empty(); }
  // The corrected value of a reading, both in tenths, rounded as the header says. Unchanged when
  // the curve is empty.
  int64_t Apply10(int64_t raw10) const;
  // The correction of the point with the largest magnitude (its sign kept; the first on ties), in
  // °C or %RH; absent without points.
  std::optional<double> Largest() const;

 private:
  std::vector<int64_t> x_;  // Indicated, ascending (1 / kPointScale)
  std::vector<int64_t> c_;  // Reference − Indicated beside x_
};

// A date or date-time of a certificate as the routes take it: "2022-03-05", "2022-3-5",
// "2022-03-05 08:00", "2022-03-05 08:00:00", "2022-03-05T08:00:00" (local time), or RFC 3339 with
// an offset ("2022-03-05T08:00:00+08:00"). A date alone is the day's first second, or its last
// when end_of_day. Absent when malformed or not a calendar time.
std::optional<util::Time> ParseCalibrationDate(std::string_view text, bool end_of_day);

// One certificate on a time line (any unit of seconds, the same for every span and the period):
// it covers [from, to], both included. Later cal_at wins, then larger id.
struct CertificateSpan {
  int64_t from = 0, to = 0;
  int64_t cal_at = 0;  // Cal_date on the same line
  int64_t id = 0;
  size_t index = 0;  // the caller's own reference (e.g. a position in its list)
};

// A stretch of the period over which one certificate is in force.
struct CoverSegment {
  int64_t from = 0, to = 0;  // both included
  size_t index = 0;          // CertificateSpan::index of the winner
};

// Which certificate is in force over [start, end] (start <= end), in time order: adjacent
// stretches of one winner are joined; stretches no certificate covers are left out.
std::vector<CoverSegment> CoverTimeline(const std::vector<CertificateSpan>& spans, int64_t start, int64_t end);

// The first instant of [start, end] that segments (as CoverTimeline gives them) leave uncovered;
// absent when they cover it all.
std::optional<int64_t> FirstUncovered(const std::vector<CoverSegment>& segments, int64_t start, int64_t end);

}  // namespace device

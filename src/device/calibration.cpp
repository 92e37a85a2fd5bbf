/*
 * Turns certificate texts into integer arithmetic and finds which certificate covers each stretch
 * of a period. ParseCalibrationPoints checks and scales the points; CorrectionCurve sorts those of
 * one quantity, and its Apply10 interpolates between them, relying on the parser having refused
 * duplicate Indicated values. ParseCalibrationDate reads a certificate's bounds, CoverTimeline
 * splits a period by winner, and FirstUncovered walks that ordered result for a gap.
 */
#include "device/calibration.h"

#include "util/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>

namespace device {
namespace {

// a / b rounded half away from zero (b > 0).
int64_t RoundDiv(__int128 a, __int128 b) {
  // Integer division truncates toward zero, so the sign is taken off first and half of b added to
  // the magnitude. With b = 1000, 152500 gives 306000 / 2000 = 153, and −29500 gives −30.
  const bool neg = a < 0;
  if (neg) a = -a;
  const __int128 q = (2 * a + b) / (2 * b);
  return static_cast<int64_t>(neg ? -q : q);
}

// Largest magnitude a point value may have (°C or %RH): far beyond any logger, small enough that
// every product of the interpolation stays exact.
constexpr double kMaxPointValue = 1e6;

// A JSON number, or a text holding a decimal, in 1 / kPointScale; absent otherwise.
std::optional<int64_t> PointValue(const util::Json& j) {
  double v = 0;
  if (j.is_number()) {
    v = j.get<double>();
  } else if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The number must fill the whole text, so "0.1 C" is refused; from_chars also takes "inf" and
    // "nan", which the finite check below stops.
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(v) || std::fabs(v) > kMaxPointValue) return std::nullopt;
  return std::llround(v * kPointScale);
}

// Reads up to max digits at i; absent when there is none.
std::optional<int> Digits(std::string_view s, size_t& i, size_t max) {
  // i is left just past the digits read, where the caller tests for a separator.
  const size_t from = i;
  int v = 0;
  while (i < s.size() && i - from < max && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
  if (i == from) return std::nullopt;
  return v;
}

}  // namespace

const char* QuantityName(Quantity q) { return q == Quantity::kT ? "T" : "RH"; }

std::optional<std::vector<CalibrationPoint>> ParseCalibrationPoints(std::string_view text) {
  const util::Json j = util::Json::parse(text.begin(), text.end(), nullptr, false);
  // With exceptions off, malformed text parses to a discarded value, which is no array and so is
  // refused here too.
  if (!j.is_array() || j.empty()) return std::nullopt;
  std::vector<CalibrationPoint> out;
  size_t count[2] = {0, 0};
  for (const auto& e : j) {
    if (!e.is_object()) return std::nullopt;
    const auto q = e.find("Quantity");
    const auto ref = e.find("Reference");
    const auto ind = e.find("Indicated");
    if (q == e.end() || ref == e.end() || ind == e.end() || !q->is_string()) return std::nullopt;
    CalibrationPoint p;
    if (*q == "T") p.quantity = Quantity::kT;
    else if (*q == "RH") p.quantity = Quantity::kRH;
    else return std::nullopt;
    const auto r = PointValue(*ref), i = PointValue(*ind);
    if (!r || !i) return std::nullopt;
    p.reference = *r;
    p.indicated = *i;
    // Compared after scaling, so 0.00001 and 0.00002 both become 0 and clash. This keeps the gap
    // that Apply10 divides by above zero.
    for (const auto& o : out)
      if (o.quantity == p.quantity && o.indicated == p.indicated) return std::nullopt;
    if (++count[static_cast<int>(p.quantity)] > kMaxPointsPerQuantity) return std::nullopt;
    out.push_back(p);
  }
  return out;
}

util::Json PointsJson(const std::vector<CalibrationPoint>& points) {
  util::Json out = util::Json::array();
  for (const auto& p : points) {
    util::Json j = util::Json::object();
    j["Quantity"] = QuantityName(p.quantity);
    j["Reference"] = p.Reference();
    j["Indicated"] = p.Indicated();
    out.push_back(std::move(j));
  }
  return out;
}

CorrectionCurve::CorrectionCurve(const std::vector<CalibrationPoint>& points, Quantity q) {
  std::vector<const CalibrationPoint*> mine;
  for (const auto& p : points)
    if (p.quantity == q) mine.push_back(&p);
  std::sort(mine.begin(), mine.end(), [](auto* a, auto* b) { return a->indicated < b->indicated; });
  for (const auto* p : mine) {
    x_.push_back(p->indicated);
    c_.push_back(p->reference - p->indicated);
  }
}

int64_t CorrectionCurve::Apply10(int64_t raw10) const {
  if (x_.empty()) return raw10;
  constexpr int64_t kTenth = kPointScale / 10;
  const int64_t x = raw10 * kTenth;
  const size_t n = x_.size();
  // Both end tests include equality, so a curve of one point returns at one of them and never
  // reaches the search.
  if (x <= x_[0]) return RoundDiv(static_cast<__int128>(x) + c_[0], kTenth);
  if (x >= x_[n - 1]) return RoundDiv(static_cast<__int128>(x) + c_[n - 1], kTenth);
  // The search stops in time because x < x_[n - 1] holds here. For points at 10.0 (correction
  // −0.2) and 20.0 (+0.3), raw10 = 125 gives x = 125000, d = 100000 and num = 123000 * 100000 +
  // 5000 * 25000 = 12425000000; over 100000000 that is 124.25, so 124.
  size_t k = 0;
  while (x >= x_[k + 1]) ++k;  // x_[k] <= x < x_[k + 1]
  const __int128 d = x_[k + 1] - x_[k];
  // (x + c_k + (c_k+1 − c_k)(x − x_k) / d) in tenths, as one fraction over d.
  const __int128 num = (static_cast<__int128>(x) + c_[k]) * d + static_cast<__int128>(c_[k + 1] - c_[k]) * (x - x_[k]);
  return RoundDiv(num, d * kTenth);
}

std::optional<double> CorrectionCurve::Largest() const {
  if (c_.empty()) return std::nullopt;
  int64_t best = c_[0];
  for (const int64_t c : c_)
    if (std::llabs(c) > std::llabs(best)) best = c;
  return static_cast<double>(best) / kPointScale;
}

std::optional<util::Time> ParseCalibrationDate(std::string_view text, bool end_of_day) {
  // The search for an offset starts at position 10, past the hyphens of the date itself. Such a
  // text names an exact instant, so end_of_day has no effect on it.
  if (text.size() > 10 && (text.back() == 'Z' || text.find('+', 10) != std::string_view::npos ||
                           text.find('-', 10) != std::string_view::npos)) {
    return util::Time::ParseRfc3339(text);
  }
  size_t i = 0;
  const auto y = Digits(text, i, 4);
  if (!y || i != 4 || i >= text.size() || text[i++] != '-') return std::nullopt;
  const auto mo = Digits(text, i, 2);
  if (!mo || i >= text.size() || text[i++] != '-') return std::nullopt;
  const auto d = Digits(text, i, 2);
  if (!d) return std::nullopt;
  int h = end_of_day ? 23 : 0, mi = end_of_day ? 59 : 0, sec = end_of_day ? 59 : 0;
  if (i < text.size()) {
    if (text[i] != ' ' && text[i] != 'T') return std::nullopt;
    ++i;
    const auto hh = Digits(text, i, 2);
    if (!hh || i >= text.size() || text[i++] != ':') return std::nullopt;
    const auto mm = Digits(text, i, 2);
    if (!mm) return std::nullopt;
    h = *hh;
    mi = *mm;
    // Clears the 59 that end_of_day may have set, so "08:00" means 08:00:00 for either bound.
    sec = 0;
    if (i < text.size()) {
      if (text[i++] != ':') return std::nullopt;
      const auto ss = Digits(text, i, 2);
      if (!ss) return std::nullopt;
      sec = *ss;
    }
    if (i != text.size()) return std::nullopt;
  }
  // The month is checked before it indexes kDays. February has 29 days there, and the leap test
  // then refuses 2023-02-29 and 1900-02-29.
  if (*mo < 1 || *mo > 12 || *d < 1 || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  if (*d > kDays[*mo - 1] || (*mo == 2 && *d == 29 && !leap)) return std::nullopt;
  const auto unix = util::FromLocal(*y, *mo, *d, h, mi, sec);
  if (!unix) return std::nullopt;
  return util::Time::FromUnixSeconds(*unix);
}

std::vector<CoverSegment> CoverTimeline(const std::vector<CertificateSpan>& spans, int64_t start, int64_t end) {
  std::vector<CoverSegment> out;
  if (end < start) return out;
  // Every instant where the winner may change: the period's start and each span's start and the
  // second after its end, within the period.
  std::vector<int64_t> cuts = {start};
  for (const auto& s : spans) {
    if (s.to < start || s.from > end || s.to < s.from) continue;
    if (s.from > start) cuts.push_back(s.from);
    if (s.to < end) cuts.push_back(s.to + 1);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  auto wins = [](const CertificateSpan& a, const CertificateSpan& b) {
    return a.cal_at != b.cal_at ? a.cal_at > b.cal_at : a.id > b.id;
  };
  // Coverage cannot change between two cuts, so testing a stretch's first second settles all of
  // it. For A = [0, 10] and a later calibrated B = [5, 20] over [0, 30], the cuts are 0, 5, 11 and
  // 21, and the result is A on [0, 4] and B on [5, 20].
  for (size_t k = 0; k < cuts.size(); ++k) {
    const int64_t from = cuts[k];
    const int64_t to = k + 1 < cuts.size() ? cuts[k + 1] - 1 : end;
    const CertificateSpan* best = nullptr;
    for (const auto& s : spans)
      if (s.from <= from && s.to >= from && (!best || wins(s, *best))) best = &s;
    if (!best) continue;
    // A cut need not change the winner: in that example B wins from 5 and again from 11, and the
    // two stretches become one.
    if (!out.empty() && out.back().index == best->index && out.back().to + 1 == from) out.back().to = to;
    else out.push_back(CoverSegment{from, to, best->index});
  }
  return out;
}

std::optional<int64_t> FirstUncovered(const std::vector<CoverSegment>& segments, int64_t start, int64_t end) {
  // The earliest second not yet known to be covered; moving it forward needs segments in time
  // order. [0, 4] and [5, 20] over [0, 30] take it to 5, then to 21, which is returned.
  int64_t at = start;
  for (const auto& s : segments) {
    if (s.to < at) continue;
    if (s.from > at) return at;
    at = s.to + 1;
    if (at > end) return std::nullopt;
  }
  if (at > end) return std::nullopt;
  return at;
}

}  // namespace device

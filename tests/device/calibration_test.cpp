// Calibration certificates as numbers, without a database: the points a certificate accepts, the
// corrected value of a reading (interpolation, the ends, the rounding), the dates and which of
// several certificates is in force.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "device/calibration.h"

namespace {

using device::CalibrationPoint;
using device::CorrectionCurve;
using device::Quantity;

// A refused text records a failure and gives back an empty vector. ASSERT macros cannot be used
// here because they return void from a function that has a result.
std::vector<CalibrationPoint> Points(const std::string& json) {
  auto p = device::ParseCalibrationPoints(json);
  EXPECT_TRUE(p) << json;
  return p.value_or(std::vector<CalibrationPoint>{});
}

TEST(CalibrationPoints, AcceptedListsKeepTheirOrderAndValues) {
  const auto p = Points(R"([{"Quantity":"T","Reference":0.1,"Indicated":0},
                            {"Quantity":"RH","Reference":"51.5","Indicated":"50"},
                            {"Quantity":"T","Reference":-19.85,"Indicated":-20}])");
  // The size is asserted first because the lines below index the vector.
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].quantity, Quantity::kT);
  EXPECT_EQ(p[0].reference, 1000);  // ten-thousandths
  EXPECT_EQ(p[1].quantity, Quantity::kRH);
  // The value came as the text "51.5" and is stored like a number: 51.5 * 10000 = 515000.
  EXPECT_EQ(p[1].reference, 515000);
  EXPECT_EQ(p[2].indicated, -200000);
  // Going back to JSON turns every value into a number with a decimal part, so the text "50" comes
  // out as 50.0 and the stored -200000 as -20.0.
  EXPECT_EQ(device::PointsJson(p).dump(),
            R"([{"Quantity":"T","Reference":0.1,"Indicated":0.0},{"Quantity":"RH","Reference":51.5,"Indicated":50.0},)"
            R"({"Quantity":"T","Reference":-19.85,"Indicated":-20.0}])");
  // More than 4 decimals are rounded half away from zero.
  EXPECT_EQ(Points(R"([{"Quantity":"T","Reference":0.00005,"Indicated":0}])")[0].reference, 1);
}

TEST(CalibrationPoints, RefusedLists) {
  // Builds a T point whose two values are both i. Different i give different indicated values, so
  // a list made of these can be refused for its length but not for a duplicate.
  auto point = [](int i) {
    return R"({"Quantity":"T","Reference":)" + std::to_string(i) + R"(,"Indicated":)" + std::to_string(i) + "}";
  };
  // ten stays without its closing bracket until eleven has been built from it.
  std::string ten = "[", eleven;
  for (int i = 0; i < 10; ++i) ten += (i ? "," : "") + point(i);
  eleven = ten + "," + point(10) + "]";
  ten += "]";
  // Ten must pass here, otherwise the refusal of eleven below would not prove that the count is
  // the reason.
  ASSERT_TRUE(device::ParseCalibrationPoints(ten));  // the most one quantity may have
  // Ten of each quantity are fine.
  std::string twenty = ten.substr(0, ten.size() - 1);
  // The closing bracket was cut off above so that ten RH points can follow the ten T points. Their
  // indicated values repeat those of T, and the total of twenty passes because the limit is
  // counted per quantity.
  for (int i = 0; i < 10; ++i)
    twenty += R"(,{"Quantity":"RH","Reference":)" + std::to_string(i) + R"(,"Indicated":)" + std::to_string(i) + "}";
  ASSERT_TRUE(device::ParseCalibrationPoints(twenty + "]"));

  // Each text breaks one rule, and the name says which. The duplicate case writes the indicated
  // value once as 1 and once as 1.0, so the comparison has to be made on the parsed number and not
  // on its spelling.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty text", ""},
      {"not JSON", "T:0.1"},
      {"an object, not a list", R"({"Quantity":"T","Reference":1,"Indicated":1})"},
      {"no point", "[]"},
      {"a point that is not an object", "[1]"},
      {"unknown quantity", R"([{"Quantity":"P","Reference":1,"Indicated":1}])"},
      {"quantity in lower case", R"([{"Quantity":"t","Reference":1,"Indicated":1}])"},
      {"no Reference", R"([{"Quantity":"T","Indicated":1}])"},
      {"no Indicated", R"([{"Quantity":"T","Reference":1}])"},
      {"non-numeric value", R"([{"Quantity":"T","Reference":"warm","Indicated":1}])"},
      {"a number with a unit", R"([{"Quantity":"T","Reference":"1.0C","Indicated":1}])"},
      {"empty text value", R"([{"Quantity":"T","Reference":"","Indicated":1}])"},
      {"null value", R"([{"Quantity":"T","Reference":null,"Indicated":1}])"},
      {"boolean value", R"([{"Quantity":"T","Reference":true,"Indicated":1}])"},
      {"not finite", R"([{"Quantity":"T","Reference":"inf","Indicated":1}])"},
      {"absurd magnitude", R"([{"Quantity":"T","Reference":1e300,"Indicated":1}])"},
      {"two points at one indicated value", R"([{"Quantity":"T","Reference":1,"Indicated":1},
                                                {"Quantity":"T","Reference":2,"Indicated":1.0}])"},
      {"eleven points of one quantity", eleven},
  };
  for (const auto& [name, text] : cases) {
    // The trace adds the case name to a failure, which would otherwise show the same expression
    // for all the cases.
    SCOPED_TRACE(name);
    EXPECT_FALSE(device::ParseCalibrationPoints(text));
  }
  // The same indicated value under two quantities is no conflict.
  EXPECT_TRUE(device::ParseCalibrationPoints(R"([{"Quantity":"T","Reference":1,"Indicated":1},
                                                 {"Quantity":"RH","Reference":2,"Indicated":1}])"));
}

// Points (0.0 -> +0.1), (30.0 -> +0.4) and (-20.0 -> -0.2) of T: corrections worked out by hand.
TEST(CorrectionCurve, InterpolatesBetweenPointsHoldsBeyondAndRoundsToTenths) {
  // The T points are deliberately not in ascending order, so the curve has to find the neighbours
  // of a reading by indicated value and not by list position. The RH point among them must not
  // affect T.
  const auto points = Points(R"([{"Quantity":"T","Reference":30.4,"Indicated":30},
                                 {"Quantity":"T","Reference":0.1,"Indicated":0},
                                 {"Quantity":"T","Reference":-20.2,"Indicated":-20},
                                 {"Quantity":"RH","Reference":52,"Indicated":50}])");
  // Both curves come from the same list, and each picks out the points of its own quantity.
  const CorrectionCurve t(points, Quantity::kT), rh(points, Quantity::kRH);
  // Readings are written in whole units for legibility and turned into tenths in the loop, which
  // is the unit Apply10 takes and returns.
  struct Case {
    double raw;
    double want;
    const char* why;
  };
  // Between two points the correction runs linearly. For 15.0 it is 0.1 + (0.4 - 0.1) * 15 / 30 =
  // 0.25, giving 15.25 and then 15.3. For -3.0 it is 0.1 - (0.1 + 0.2) * 3 / 20 = 0.055, giving
  // -2.945 and then -2.9.
  const std::vector<Case> cases = {
      {0.0, 0.1, "at a point"},
      {30.0, 30.4, "at the last point"},
      {15.0, 15.3, "midway: +0.25, 15.25 rounds up"},
      {5.0, 5.2, "+0.15: 5.15 rounds up"},
      {6.0, 6.2, "+0.16"},
      {3.0, 3.1, "+0.13"},
      {10.0, 10.2, "+0.2 exactly"},
      {40.0, 40.4, "beyond the last point: held at +0.4"},
      {-30.0, -30.2, "beyond the first point: held at -0.2"},
      {-20.0, -20.2, "at the first point"},
      {-10.0, -10.1, "midway below 0: -0.05, -10.05 rounds away from zero"},
      {-3.0, -2.9, "-3.0 + 0.055 = -2.945: -2.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Decimals such as 30.4 have no exact double, so the product is rounded to the nearest tenth;
    // a plain cast could cut it to one tenth less.
    EXPECT_EQ(t.Apply10(std::llround(c.raw * 10)), std::llround(c.want * 10)) << c.raw;
  }
  // One point: the same correction everywhere.
  EXPECT_EQ(rh.Apply10(0), 20);
  // The single RH point corrects by 52 - 50 = +2.0, which is 20 tenths, so 75.5 becomes 77.5.
  EXPECT_EQ(rh.Apply10(755), 775);
  // No points of the quantity: nothing changes.
  const CorrectionCurve empty(Points(R"([{"Quantity":"RH","Reference":52,"Indicated":50}])"), Quantity::kT);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.Apply10(123), 123);
  // The largest correction keeps its sign.
  EXPECT_EQ(t.Largest(), 0.4);
  // Size is compared without the sign: the corrections are +0.3 and -0.5, and the answer is -0.5
  // rather than the greater number +0.3.
  EXPECT_EQ(CorrectionCurve(Points(R"([{"Quantity":"T","Reference":1.3,"Indicated":1},
                                       {"Quantity":"T","Reference":9.5,"Indicated":10}])"),
                            Quantity::kT)
                .Largest(),
            -0.5);
  // Without points there is no largest correction at all, which differs from a correction of zero.
  EXPECT_FALSE(empty.Largest());
}

// Half a tenth from a correction of 0.05: away from zero on both sides.
TEST(CorrectionCurve, HalfwayValuesRoundAwayFromZero) {
  // One point makes the correction +0.05 for any reading, so every reading in whole tenths lands
  // exactly halfway between two tenths.
  const CorrectionCurve c(Points(R"([{"Quantity":"T","Reference":0.05,"Indicated":0}])"), Quantity::kT);
  // Pairs of raw and corrected tenths. Raw 10 is 1.0 + 0.05 = 1.05, which gives 1.1 or 11. Raw -10
  // is -1.0 + 0.05 = -0.95, which goes back to -1.0 or -10, so these negative readings come out
  // unchanged.
  const std::vector<std::pair<int64_t, int64_t>> cases = {{0, 1}, {10, 11}, {-10, -10}, {-30, -30}, {-1, -1}, {1, 2}};
  for (const auto& [raw, want] : cases) EXPECT_EQ(c.Apply10(raw), want) << raw;
}

TEST(CalibrationDate, FormsAndTheEndOfADay) {
  struct Case {
    const char* text;
    // Matters when the text is a bare date: the moment is then the last second of that day instead
    // of its first, so a certificate can stay valid through its final day.
    bool end_of_day;
    const char* want;  // local "YYYY-MM-DD HH:MM:SS", nullptr when refused
  };
  // Month and day may have one digit, but the year needs four. A zone in the text is converted to
  // local time, so 00:30:15Z becomes 08:30:15 at eight hours ahead. Dates that do not exist, hour
  // 24, minute 60 and trailing characters, even a single space, are refused.
  const std::vector<Case> cases = {
      {"2022-03-05", false, "2022-03-05 00:00:00"},
      {"2022-03-05", true, "2022-03-05 23:59:59"},
      {"2022-3-5", true, "2022-03-05 23:59:59"},
      {"2022-03-05 08:30", true, "2022-03-05 08:30:00"},  // a time given is the time
      {"2022-03-05 08:30:15", false, "2022-03-05 08:30:15"},
      {"2022-03-05T08:30:15", false, "2022-03-05 08:30:15"},
      {"2022-03-05T00:30:15Z", false, "2022-03-05 08:30:15"},  // TZ=Asia/Shanghai
      {"2022-03-05T08:30:15+08:00", false, "2022-03-05 08:30:15"},
      {"2024-02-29", false, "2024-02-29 00:00:00"},
      {"2023-02-29", false, nullptr},
      {"2022-13-01", false, nullptr},
      {"2022-03-00", false, nullptr},
      {"2022-03-05 24:00", false, nullptr},
      {"2022-03-05 08:60", false, nullptr},
      {"2022/03/05", false, nullptr},
      {"22-03-05", false, nullptr},
      {"2022-03-05 ", false, nullptr},
      {"2022-03-05x", false, nullptr},
      {"", false, nullptr},
      {"soon", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = device::ParseCalibrationDate(c.text, c.end_of_day);
    // A null want marks a text that must be refused, and there is no result to compare.
    if (!c.want) {
      EXPECT_FALSE(t);
      continue;
    }
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Sql(), c.want);
  }
}

// Certificates on a line of seconds: the latest Cal_date in force wins, then the larger Id.
TEST(CoverTimeline, LatestCalibrationWinsAndGapsAreFound) {
  using device::CertificateSpan;
  using device::CoverSegment;
  struct Case {
    const char* name;
    // A span lists its first second, last second, Cal_date, Id and the index by which the expected
    // segments name it.
    std::vector<CertificateSpan> spans;
    // Both ends belong to the period, so start 5 and end 5 is a period of one second.
    int64_t start, end;
    std::vector<std::tuple<int64_t, int64_t, size_t>> want;  // from, to, index
    // The first second without a certificate, or nullopt when the whole period is covered.
    std::optional<int64_t> uncovered;
  };
  // Because ends are inclusive, a certificate ending at 49 and one starting at 50 leave no gap,
  // and a takeover at 30 closes the earlier segment at 29. With a hole after 40 the first
  // uncovered second is 41. Segments are cut to the period, so a span from -50 to 500 yields 0 to
  // 100.
  const std::vector<Case> cases = {
      {"none", {}, 0, 100, {}, 0},
      {"one covering all", {{-50, 500, -50, 1, 0}}, 0, 100, {{0, 100, 0}}, std::nullopt},
      {"expires inside", {{-50, 60, -50, 1, 0}}, 0, 100, {{0, 60, 0}}, 61},
      {"starts inside", {{40, 500, 40, 1, 0}}, 0, 100, {{40, 100, 0}}, 0},
      {"a newer one takes over where it starts", {{-50, 500, -50, 1, 0}, {30, 500, 30, 2, 1}}, 0, 100,
       {{0, 29, 0}, {30, 100, 1}}, std::nullopt},
      {"the older one back after the newer expires", {{-50, 500, -50, 1, 0}, {30, 70, 30, 2, 1}}, 0, 100,
       {{0, 29, 0}, {30, 70, 1}, {71, 100, 0}}, std::nullopt},
      {"the later Cal_date wins whatever the Id", {{10, 500, 10, 9, 0}, {-5, 500, -5, 12, 1}}, 0, 100,
       {{0, 9, 1}, {10, 100, 0}}, std::nullopt},
      {"the same Cal_date: the larger Id", {{0, 500, 0, 3, 0}, {0, 500, 0, 4, 1}}, 0, 100, {{0, 100, 1}}, std::nullopt},
      {"one after another, second by second", {{-50, 49, -50, 1, 0}, {50, 500, 50, 2, 1}}, 0, 100,
       {{0, 49, 0}, {50, 100, 1}}, std::nullopt},
      {"a hole between two", {{-50, 40, -50, 1, 0}, {60, 500, 60, 2, 1}}, 0, 100, {{0, 40, 0}, {60, 100, 1}}, 41},
      {"a one-second period", {{5, 5, 5, 1, 0}}, 5, 5, {{5, 5, 0}}, std::nullopt},
      {"outside the period", {{200, 300, 200, 1, 0}}, 0, 100, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = device::CoverTimeline(c.spans, c.start, c.end);
    // Segments are flattened into tuples, which can be compared as a whole list and printed when
    // they differ.
    std::vector<std::tuple<int64_t, int64_t, size_t>> flat;
    for (const auto& s : got) flat.emplace_back(s.from, s.to, s.index);
    EXPECT_EQ(flat, c.want);
    // FirstUncovered works on the segments just computed, so it gets the same start and end that
    // they were cut to.
    EXPECT_EQ(device::FirstUncovered(got, c.start, c.end), c.uncovered);
  }
}

}  // namespace

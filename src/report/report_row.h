#pragma once
// One reading as the two report writers consume it. The members carry the names of the
// task data row (`TaskData_`) so the export handlers can copy a row field by field; the row id
// is not printed by either report and is therefore left out. `origin` says where the reading came
// from (looked up by the row id when the export streams the rows); the reports mark the rows that
// were not extracted when they come with a summary.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "task/origin.h"

namespace report {

struct ReportRow {
  int32_t T_id = 0;    // probe (member) number; a number cell in the workbook
  std::string T_sn;    // logger serial number ("" for a NULL column)
  float T_t = 0;       // temperature, the stored 32-bit value
  float T_rh = 0;      // relative humidity, the stored 32-bit value
  std::string T_time;  // reading time exactly as the reading query formatted it ("2022-3-05 08:07:00")
  task::Origin origin = task::Origin::kExtracted;  // where the reading came from
  int64_t id = 0;                                  // the row's ID (not printed)
  bool t_null = false, rh_null = false;            // the stored reading was NULL (printed as 0.0)
  bool id_null = false;                            // the member number was NULL (printed as 0)
  // The readings with the calibration corrections applied, in tenths (task/calibration.h); only
  // the corrected forms of the reports print them, beside the raw values.
  int64_t T_t10_corrected = 0;
  int64_t T_rh10_corrected = 0;
};

// Pull-style row supply: fills `row` with the next row and returns true, or returns false when
// there are no more rows. Called until it returns false; the writer never keeps a row after the
// call that handed it over, so the caller may stream rows straight from a database result.
using RowSource = std::function<bool(ReportRow& row)>;

// A RowSource over an in-memory list (tests, small exports). The list must outlive the source.
RowSource RowsOf(const std::vector<ReportRow>& rows);

// Fixed-point text with exactly one digit after the decimal point, as both reports print the
// readings: the exact value of the 32-bit number (widening to double changes nothing) rounded to
// the nearest tenth, exact ties to the even digit. 5 -> "5.0", 23.25 -> "23.2", a stored 23.45
// (slightly above after widening) -> "23.5", -0.04 -> "-0.0". Independent of the C locale.
std::string FormatTenth(float value);

// A value in tenths with one digit after the decimal point: 41 -> "4.1", -5 -> "-0.5", 0 -> "0.0".
std::string TenthsText(int64_t tenths);

}  // namespace report

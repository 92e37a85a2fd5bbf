#include "report/report_row.h"

#include <charconv>
#include <cstddef>

namespace report {

RowSource RowsOf(const std::vector<ReportRow>& rows) {
  return [&rows, next = std::size_t{0}](ReportRow& row) mutable {
    if (next >= rows.size()) return false;
    row = rows[next++];
    return true;
  };
}

std::string FormatTenth(float value) {
  // std::to_chars with a precision prints like printf("%.1f") in the "C" locale: exact decimal
  // expansion of the binary value, round-half-even on exact ties.
  char buf[64];
  const auto res =
      std::to_chars(buf, buf + sizeof buf, static_cast<double>(value), std::chars_format::fixed, 1);
  if (res.ec != std::errc{}) return "";  // cannot happen: a float needs at most ~50 characters
  return std::string(buf, res.ptr);
}

std::string TenthsText(int64_t tenths) {
  const uint64_t magnitude = tenths < 0 ? 0 - static_cast<uint64_t>(tenths) : static_cast<uint64_t>(tenths);
  return (tenths < 0 ? "-" : "") + std::to_string(magnitude / 10) + "." + std::to_string(magnitude % 10);
}

}  // namespace report

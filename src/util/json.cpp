#include "util/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace util {

std::string DumpJson(const Json& value, int indent) {
  const std::string raw = value.dump(indent, ' ', false, Json::error_handler_t::replace);
  // The three characters never occur in JSON syntax outside strings, so a plain pass is exact.
  std::string out;
  out.reserve(raw.size() + 16);
  for (const char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

std::string FormatFloat32(float value) {
  if (!std::isfinite(value)) return "0";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

Json Float32(float value) {
  if (!std::isfinite(value)) return Json(0);
  // Whole values print without a fraction ("5", not "5.0").
  if (value == std::trunc(value) && std::fabs(value) < 1e18f)
    return Json(static_cast<int64_t>(value));
  // The double nearest to the float's shortest text prints back as that same text.
  const std::string text = FormatFloat32(value);
  return Json(std::strtod(text.c_str(), nullptr));
}

}  // namespace util

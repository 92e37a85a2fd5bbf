#include "util/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace util {

namespace {

// The library's own writer sends its text here: appended to a string, with "<", ">" and "&"
// written as \u003c, \u003e and \u0026. The three never occur in JSON syntax outside strings,
// so escaping them in the stream is exact.
class EscapingAppender final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit EscapingAppender(std::string& out) : out_(out) {}

  void write_character(char c) override {
    switch (c) {
      case '<': out_ += "\\u003c"; break;
      case '>': out_ += "\\u003e"; break;
      case '&': out_ += "\\u0026"; break;
      default: out_ += c;
    }
  }

  void write_characters(const char* s, std::size_t length) override {
    const char* const end = s + length;
    while (s < end) {
      const char* p = s;
      while (p < end && *p != '<' && *p != '>' && *p != '&') ++p;
      out_.append(s, static_cast<size_t>(p - s));
      if (p == end) break;
      write_character(*p);
      s = p + 1;
    }
  }

 private:
  std::string& out_;
};

}  // namespace

void AppendJson(std::string& out, const Json& value, int indent, unsigned current_indent) {
  nlohmann::detail::serializer<Json> writer(std::make_shared<EscapingAppender>(out), ' ',
                                            Json::error_handler_t::replace);
  if (indent >= 0) writer.dump(value, true, false, static_cast<unsigned>(indent), current_indent);
  else writer.dump(value, false, false, 0);
}

std::string DumpJson(const Json& value, int indent) {
  std::string out;
  AppendJson(out, value, indent);
  return out;
}

void AppendJsonString(std::string& out, std::string_view text) {
  // Printable ASCII without quote, backslash and the three escaped characters is written as it
  // stands; anything else goes through the library's writer, which knows the escapes and the
  // replacement of invalid UTF-8.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> plain{};
    for (int u = 0x20; u <= 0x7e; ++u) plain[u] = u != '"' && u != '\\' && u != '<' && u != '>' && u != '&';
    return plain;
  }();
  for (const char c : text) {
    if (!kPlain[static_cast<unsigned char>(c)]) {
      AppendJson(out, Json(std::string(text)));
      return;
    }
  }
  out += '"';
  out.append(text);
  out += '"';
}

void AppendJsonFloat32(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out += '0';
  } else if (value == std::trunc(value) && std::fabs(value) < 1e18f) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(value)).ptr);
  } else {
    AppendJson(out, Float32(value));
  }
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

// The JSON writer: whatever values it is given (texts with any bytes, numbers, nested documents),
// it writes JSON that parses, never a raw "<", ">" or "&", and writes that again unchanged; and
// it writes exactly the library's own dump with the three characters escaped afterwards (as do the
// text and float pieces that records are written with).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "util/json.h"

namespace {

std::string Reference(const util::Json& value, int indent) {
  std::string out;
  for (const char c : value.dump(indent, ' ', false, util::Json::error_handler_t::replace)) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

void Check(const util::Json& value) {
  for (const int indent : {-1, 2}) {
    const std::string out = util::DumpJson(value, indent);
    if (out != Reference(value, indent)) __builtin_trap();
    if (out.find_first_of("<>&") != std::string::npos) __builtin_trap();
    const auto back = util::Json::parse(out, nullptr, false);
    if (back.is_discarded()) __builtin_trap();
    if (util::DumpJson(back, indent) != out) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // The input as a document, when it is one.
  const auto doc = util::Json::parse(text, nullptr, false);
  if (!doc.is_discarded()) Check(doc);

  // The input as raw text (any bytes, invalid UTF-8 included) in keys and values, and its first
  // bytes as a 32-bit float.
  util::Json record = util::Json::object();
  record["T_name"] = text;
  record[text] = util::Json::array({text, nullptr, true});
  float f = 0;
  std::memcpy(&f, data, size < sizeof f ? size : sizeof f);
  record["T_t"] = util::Float32(f);
  Check(record);

  std::string piece;
  util::AppendJsonString(piece, text);
  if (piece != Reference(util::Json(text), -1)) __builtin_trap();
  piece.clear();
  util::AppendJsonFloat32(piece, f);
  if (piece != Reference(util::Float32(f), -1)) __builtin_trap();
  return 0;
}

// The JSON writer: whatever values it is given (texts with any bytes, numbers, nested documents),
// it writes JSON that parses, never a raw "<", ">" or "&", and writes that again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "util/json.h"

namespace {

void Check(const util::Json& value) {
  for (const int indent : {-1, 2}) {
    const std::string out = util::DumpJson(value, indent);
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
  return 0;
}

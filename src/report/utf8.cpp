/*
 * Decodes UTF-8 strictly, one code point at a time, and builds on that a copy of a text in which
 * malformed bytes are replaced, so the result is valid UTF-8.
 */
#include "report/utf8.h"

namespace report {

// Needs i < text.size(). On failure neither i nor cp changes, so the caller must advance itself.
bool NextCodePoint(std::string_view text, std::size_t& i, char32_t& cp) {
  const auto c0 = static_cast<unsigned char>(text[i]);
  if (c0 < 0x80) {
    cp = c0;
    ++i;
    return true;
  }
  std::size_t len;
  char32_t value, min;
  if ((c0 & 0xE0) == 0xC0) {
    len = 2, value = c0 & 0x1F, min = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    len = 3, value = c0 & 0x0F, min = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    len = 4, value = c0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (i + len > text.size()) return false;
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return false;
    value = (value << 6) | (c & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past U+10FFFF; C0 80 decodes to 0, below its
  // minimum 0x80.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  cp = value;
  i += len;
  return true;
}

std::string SanitizeUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    char32_t cp;
    if (NextCodePoint(text, i, cp)) {
      out.append(text.substr(start, i - start));
    } else {
      out += "\xEF\xBF\xBD";
      // Skips a single byte, so a truncated E2 82 gives two replacement characters.
      ++i;
    }
  }
  return out;
}

}  // namespace report

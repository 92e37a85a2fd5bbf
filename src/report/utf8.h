#pragma once
// UTF-8 helpers for texts that reach the reports (serial numbers, times and task names come from
// the database or from clients and are not guaranteed to be well-formed).
#include <cstddef>
#include <string>
#include <string_view>

namespace report {

// Decodes the code point starting at text[i] and advances i past it. Returns false (leaving i
// unchanged) on a malformed, overlong, surrogate or out-of-range sequence.
bool NextCodePoint(std::string_view text, std::size_t& i, char32_t& cp);

// `text` with every malformed byte replaced by U+FFFD. Well-formed text comes back unchanged.
// Both writers need it: the PDF draws (and extracts) each malformed byte as U+FFFD, and
// malformed bytes make a workbook unreadable.
std::string SanitizeUtf8(std::string_view text);

}  // namespace report

// The request-parameter parsers: query strings and URL-encoded bodies, percent-decoding, the
// multipart boundary of a Content-Type value and multipart bodies. The first input byte picks the
// boundary's length for the multipart body; every parser takes the rest.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);

  http::ParamMap params;
  http::ParseQuery(all, params);
  for (const auto& [name, value] : params)
    if (name.empty()) __builtin_trap();  // empty names are skipped
  const std::string plain = http::DecodeUrl(all, false);
  const std::string plus = http::DecodeUrl(all, true);
  if (plain.size() > all.size() || plus.size() != plain.size()) __builtin_trap();

  (void)http::MultipartBoundary(all);

  if (size < 1) return 0;
  const size_t blen = static_cast<size_t>(data[0] % 32) + 1;
  const std::string_view rest = all.substr(1);
  const std::string_view boundary = rest.substr(0, blen);
  const std::string_view body = rest.substr(std::min(blen, rest.size()));
  std::vector<http::FormPart> parts;
  http::ParseMultipart(body, boundary, parts);
  size_t bytes = 0;
  for (const auto& p : parts) bytes += p.content.size();
  if (bytes > body.size()) __builtin_trap();
  return 0;
}

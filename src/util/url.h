#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util {

// Percent-encodes every byte but the unreserved ASCII letters, digits and "-._~" (so "&", "#",
// "+", "%", "=" and space become %26, %23, %2B, %25, %3D, %20; UTF-8 text byte by byte).
std::string UrlEncode(std::string_view text);

// "k1=v1&k2=v2" with every key and value percent-encoded, in the order given.
std::string UrlQuery(const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace util

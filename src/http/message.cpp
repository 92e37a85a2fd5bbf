/*
 * Header lookup and editing for requests and replies: both getters share one indexed search, and
 * everything set here, the content type included, passes the line-break check in set_header.
 */
#include "http/message.h"

#include <algorithm>

#include "util/text.h"

namespace http {
namespace {

std::string HeaderValue(const Headers& h, const std::string& key, size_t id) {
  auto range = h.equal_range(key);
  // Equal keys keep insertion order, so id counts down to the wanted one: with two values, id 1
  // skips the first and returns the second, and id 2 runs out and gives "".
  for (auto it = range.first; it != range.second; ++it, --id)
    if (id == 0) return it->second;
  return "";
}

// A header value that would end the line early is refused (no header injection).
bool SafeFieldValue(const std::string& v) { return v.find_first_of("\r\n") == std::string::npos; }

}  // namespace

bool CaseLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(util::AsciiLower(x)) < static_cast<unsigned char>(util::AsciiLower(y));
  });
}

bool Request::has_header(const std::string& key) const { return headers.find(key) != headers.end(); }
std::string Request::get_header_value(const std::string& key, size_t id) const { return HeaderValue(headers, key, id); }
size_t Request::get_header_value_count(const std::string& key) const { return headers.count(key); }

std::string Response::get_header_value(const std::string& key, size_t id) const { return HeaderValue(headers, key, id); }

void Response::set_header(const std::string& key, const std::string& value) {
  // A refused header is dropped silently; the caller gets no sign of it.
  if (key.empty() || !SafeFieldValue(key) || !SafeFieldValue(value)) return;
  headers.emplace(key, value);
}

void Response::set_content(std::string content, const std::string& content_type) {
  body = std::move(content);
  // The multimap keeps repeats, so without the erase a second call would leave two Content-Type
  // lines.
  headers.erase("Content-Type");
  set_header("Content-Type", content_type);
}

}  // namespace http

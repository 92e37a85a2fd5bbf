#pragma once
// Pure parsing of request parameters: query strings and URL-encoded bodies into name/value pairs,
// multipart/form-data bodies into parts. No I/O and no state: every function takes the raw text
// and fills a result, so they are safe on any input (they are fuzzed).
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// Name -> value, in the order the values arrived (a name may repeat).
using ParamMap = std::multimap<std::string, std::string>;

// One part of a multipart/form-data body. A plain form field has an empty filename.
struct FormPart {
  std::string name;
  std::string content;
  std::string filename;
  std::string content_type;
};

// Percent-decoding: "%41" -> "A", "%u4E2D" -> UTF-8 of U+4E2D; with plus_as_space, "+" -> " ".
// A "%" that does not start a valid escape stays as it is.
std::string DecodeUrl(std::string_view text, bool plus_as_space);

// "a=1&b=x+y&c" -> {a:1, b:"x y", c:""}: pairs separated by "&", name and value split at the first
// "=", both percent-decoded with "+" as a space; spaces around a pair are dropped and pairs with an
// empty name are skipped. Pairs are appended to out.
void ParseQuery(std::string_view text, ParamMap& out);

// The boundary parameter of a multipart Content-Type value ("multipart/form-data; boundary=xyz"
// -> "xyz", quotes removed); "" when the value is not multipart/form-data or has no boundary.
std::string MultipartBoundary(std::string_view content_type);

// Splits a multipart/form-data body on boundary and appends its parts to out. Parts without a
// name parameter are skipped (name="" is a name: the part is kept under ""). Returns false when the body is malformed (no opening or closing delimiter,
// a part without its header end); parts read before the fault stay in out.
bool ParseMultipart(std::string_view body, std::string_view boundary, std::vector<FormPart>& out);

}  // namespace http

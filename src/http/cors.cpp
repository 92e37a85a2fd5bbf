/*
 * Supplies the CORS headers that let browser pages from other origins use the service.
 * AddCorsHeaders sets the fixed set on a response, while AnswerPreflight handles the browser's
 * advance OPTIONS question and returns true when it has filled in the reply. Both draw on the same
 * lists, joined into header text once at program start.
 */
#include "http/cors.h"

#include <algorithm>
#include <string>
#include <vector>

#include "util/text.h"

namespace http {
namespace {

const std::vector<std::string> kAllowMethods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
const std::vector<std::string> kAllowHeaders = {"Origin", "Authorization", "Access-Control-Allow-Origin",
                                                "Access-Control-Allow-Headers", "Content-Type"};
const std::vector<std::string> kExposeHeaders = {"Content-Length", "Access-Control-Allow-Origin",
                                                 "Access-Control-Allow-Headers", "Content-Type"};

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

// These must stay below the lists: within one source file, such objects are initialised in order
// of definition.
const std::string kAllowMethodsText = Join(kAllowMethods);
const std::string kAllowHeadersText = Join(kAllowHeaders);
const std::string kExposeHeadersText = Join(kExposeHeaders);

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

}  // namespace

void AddCorsHeaders(Response& res) {
  res.set_header("Access-Control-Allow-Origin", "*");
  res.set_header("Access-Control-Allow-Credentials", "true");
  res.set_header("Access-Control-Allow-Methods", kAllowMethodsText);
  res.set_header("Access-Control-Allow-Headers", kAllowHeadersText);
  res.set_header("Access-Control-Expose-Headers", kExposeHeadersText);
}

bool AnswerPreflight(const Request& req, Response& res) {
  if (req.method != "OPTIONS") return false;
  const std::string method = req.get_header_value("Access-Control-Request-Method");
  const std::string headers = req.get_header_value("Access-Control-Request-Headers");
  // An OPTIONS request with neither header is no preflight and is left to the caller.
  if (method.empty() && headers.empty()) return false;

  // A method outside the list still gets status 200, but without the Allow-Methods header.
  if (std::find(kAllowMethods.begin(), kAllowMethods.end(), method) != kAllowMethods.end())
    res.set_header("Access-Control-Allow-Methods", kAllowMethodsText);
  std::vector<std::string> granted;
  size_t pos = 0;
  // For "Origin, X-A" (11 characters) the first pass takes "Origin" and moves pos to 7; the second
  // takes "X-A", which is not granted, and sets pos to 12, ending the loop.
  while (pos <= headers.size() && !headers.empty()) {
    size_t end = headers.find(',', pos);
    if (end == std::string::npos) end = headers.size();
    const std::string h = Trim(headers.substr(pos, end - pos));
    for (const auto& allowed : kAllowHeaders)
      if (util::AsciiIEquals(h, allowed)) {
        // The name goes back in the spelling the request used, since the match ignores case.
        granted.push_back(h);
        break;
      }
    pos = end + 1;
  }
  res.set_header("Access-Control-Allow-Credentials", "true");
  res.set_header("Access-Control-Allow-Origin", "*");
  if (!granted.empty()) res.set_header("Access-Control-Allow-Headers", Join(granted));
  res.status = 200;
  return true;
}

}  // namespace http

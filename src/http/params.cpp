/*
 * Turns request fields into strings and numbers. Int and Float pass what Text finds to the
 * parsers, which leave ok false and value 0 unless the whole text converts, so a missing field
 * fails just as an empty one does. Token tries the cookie first, then the same Text lookup.
 */
#include "http/params.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace http {

bool Params::Has(const std::string& name) const {
  const auto f = req_.files.find(name);
  if (f != req_.files.end() && f->second.filename.empty()) return true;
  return req_.params.find(name) != req_.params.end();
}

std::string Params::Text(const std::string& name) const {
  // Multipart fields (not file parts) are body values.
  const auto range = req_.files.equal_range(name);
  for (auto it = range.first; it != range.second; ++it)
    if (it->second.filename.empty()) return it->second.content;
  // Query values are collected before URL-encoded body values: the last one is the body's.
  const auto pr = req_.params.equal_range(name);
  if (pr.first == pr.second) return "";
  auto last = pr.first;
  for (auto it = pr.first; it != pr.second; ++it) last = it;
  return last->second;
}

IntArg ParseInt(const std::string& text) {
  IntArg out;
  if (text.empty()) return out;
  const char* b = text.data();
  const char* e = b + text.size();
  // from_chars takes a leading '-' but not a '+'.
  if (*b == '+') ++b;
  // b differs from text.data() only after a skipped '+', so "+-5" stops here, as do "+" and "-"
  // alone.
  if (b == e || (*b == '-' && (b + 1 == e || b != text.data()))) return out;  // one sign at most
  int64_t v = 0;
  const auto r = std::from_chars(b, e, v);
  // Refuses "12a", where r.ptr stops at the 'a', and numbers beyond int64_t, which set r.ec.
  if (r.ec != std::errc() || r.ptr != e) return out;
  out.value = v;
  out.ok = true;
  return out;
}

FloatArg ParseFloat(const std::string& text) {
  FloatArg out;
  // strtod would skip leading white space and accept " 1.5".
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return out;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // An overflow such as "1e999" comes back infinite and is refused here along with "inf" and
  // "nan".
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return out;
  // strtod also takes hexadecimal floats; decimal forms only.
  if (text.find_first_of("xX") != std::string::npos) return out;
  out.value = v;
  out.ok = true;
  return out;
}

IntArg Params::Int(const std::string& name) const { return ParseInt(Text(name)); }
FloatArg Params::Float(const std::string& name) const { return ParseFloat(Text(name)); }

std::string Cookie(const http::Request& req, const std::string& name) {
  const auto range = req.headers.equal_range("Cookie");
  for (auto it = range.first; it != range.second; ++it) {
    const std::string& h = it->second;
    size_t pos = 0;
    while (pos < h.size()) {
      size_t end = h.find(';', pos);
      if (end == std::string::npos) end = h.size();
      std::string part = h.substr(pos, end - pos);
      const size_t b = part.find_first_not_of(' ');
      part = b == std::string::npos ? "" : part.substr(b);
      const size_t eq = part.find('=');
      // Only the first '=' splits, so "a=b=c" has the name "a" and the value "b=c".
      if (eq != std::string::npos && part.substr(0, eq) == name) {
        std::string v = part.substr(eq + 1);
        while (!v.empty() && v.back() == ' ') v.pop_back();
        // The size check keeps a lone quote from counting as both the opening and the closing one.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return v;
      }
      pos = end + 1;
    }
  }
  return "";
}

std::string Token(const http::Request& req) {
  std::string t = Cookie(req, "User_tokey");
  if (!t.empty()) return t;
  return Params(req).Text("User_tokey");
}

}  // namespace http

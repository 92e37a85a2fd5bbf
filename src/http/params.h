#pragma once
// Request parameters as handlers read them: by name from the request body (URL-encoded or
// multipart form fields) and the query string, the body winning when both have the name.
#include "http/message.h"

#include <cstdint>
#include <string>

namespace http {

struct IntArg {
  int64_t value = 0;
  bool ok = false;  // false when missing or not a decimal integer (value is then 0)
};

struct FloatArg {
  double value = 0;
  bool ok = false;
};

class Params {
 public:
  explicit Params(const http::Request& req) : req_(req) {}

  bool Has(const std::string& name) const;
  // "" when absent.
  std::string Text(const std::string& name) const;
  IntArg Int(const std::string& name) const;
  FloatArg Float(const std::string& name) const;

 private:
  const http::Request& req_;
};

// Decimal integer with an optional sign and nothing else around it.
IntArg ParseInt(const std::string& text);
// Decimal or exponent notation, "inf"/"nan" refused.
FloatArg ParseFloat(const std::string& text);

// The login token: the cookie User_tokey when present and not empty, else the parameter.
std::string Token(const http::Request& req);

// Value of one cookie of the request ("" when absent).
std::string Cookie(const http::Request& req, const std::string& name);

}  // namespace http

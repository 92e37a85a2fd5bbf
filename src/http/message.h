#pragma once
// The request and reply as handlers see them. Controllers, params and the envelope only use these
// names, so the serving layer underneath can change without touching a handler.
#include <map>
#include <string>
#include <string_view>

#include "http/form.h"

namespace http {

// Orders header names without regard to case, so lookups ignore case and replies list their
// headers in name order.
struct CaseLess {
  bool operator()(std::string_view a, std::string_view b) const;
};

using Headers = std::multimap<std::string, std::string, CaseLess>;
// Every part of a multipart body by name: form fields (empty filename) and files.
using MultipartFiles = std::multimap<std::string, FormPart>;

struct Request {
  std::string method;   // as sent: "GET", "POST", "TRACE", ...
  std::string target;   // request target as sent, with the query
  std::string path;     // percent-decoded path without the query
  std::string version;  // "HTTP/1.1"
  Headers headers;
  std::string body;
  ParamMap params;       // query values first, then URL-encoded body values
  MultipartFiles files;  // multipart parts
  std::string remote_addr;

  bool has_header(const std::string& key) const;
  // The id-th value of the header (0 = first); "" when there is none.
  std::string get_header_value(const std::string& key, size_t id = 0) const;
  size_t get_header_value_count(const std::string& key) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  std::string get_header_value(const std::string& key, size_t id = 0) const;
  // Adds a header line (a name may repeat, as Set-Cookie does).
  void set_header(const std::string& key, const std::string& value);
  void set_content(std::string content, const std::string& content_type);
};

}  // namespace http

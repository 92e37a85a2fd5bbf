/*
 * Redirects /console to /console/ and serves files below it: paths under lib/ from the library
 * directory, others from the console directory, both under one content security policy.
 */
#include "console/console_controller.h"

#include <string_view>

#include "http/static_files.h"

namespace console {
namespace {

constexpr std::string_view kPrefix = "/console/";
constexpr std::string_view kLibPrefix = "lib/";

}  // namespace

void ConsoleController::Root(const http::Request&, http::Response& res) {
  res.status = 301;
  res.set_header("Location", std::string(kPrefix));
  res.set_content("301 moved permanently", "text/plain; charset=utf-8");
}

void ConsoleController::Files(const http::Request& req, http::Response& res) {
  std::string_view rest(req.path);
  // substr shortens to what is there, so a path shorter than the prefix compares unequal instead
  // of throwing.
  if (rest.substr(0, kPrefix.size()) != kPrefix) return http::SendNotFound(res);
  rest.remove_prefix(kPrefix.size());
  if (rest.substr(0, kLibPrefix.size()) == kLibPrefix) {
    rest.remove_prefix(kLibPrefix.size());
    // The library directory has no index page.
    if (rest.empty()) return http::SendNotFound(res);
    // "/console/lib/a.js" arrives here as "a.js".
    return http::ServeStatic(lib_dir_, rest, req, res, kContentSecurityPolicy);
  }
  http::ServeStatic(console_dir_, rest, req, res, kContentSecurityPolicy);
}

}  // namespace console

#pragma once
// The operator console: a browser app of plain HTML, CSS and JavaScript modules served as static
// content at /console/ from the console directory, and the charting library
// under /console/lib/ from where Debian installs it (setting Console_LibDir). The app works only
// through the public API. No token check here: the files hold no data.
#include <string>

#include "http/route.h"

namespace console {

// Scripts only from the service itself, never inline; styles from files and, for the chart
// library's own element styles, inline (styles cannot run code); images also as data: URLs (the
// chart's handles).
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; font-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

class ConsoleController {
 public:
  // console_dir: the console's files; lib_dir: the charting library's (Console_LibDir).
  ConsoleController(std::string console_dir, std::string lib_dir)
      : console_dir_(std::move(console_dir)), lib_dir_(std::move(lib_dir)) {}

  // /console: 301 to /console/, so that the app's relative links resolve below it.
  http::OpenRoute Root;
  // /console/...: a file of the console directory, or of the library directory below lib/.
  http::OpenRoute Files;

 private:
  const std::string console_dir_;
  const std::string lib_dir_;
};

}  // namespace console

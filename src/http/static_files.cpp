/*
 * Turns the remainder of a request path into a file below a root and fills in the reply.
 * ServeStatic checks the path text first, then the resolved location, the file type and the
 * method, and only then compares validators and reads the content. The first failed check ends the
 * reply. Nothing is kept between calls, so a changed file is seen by the next request.
 */
#include "http/static_files.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "util/text.h"

namespace http {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxRelativePath = 255;

// Explicit ranges keep the answer independent of the locale and well defined for negative char
// values, which are refused.
bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// The result is a view into the caller's text and must not outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when an If-None-Match list names etag (weak comparison, as for GET) or is "*".
bool EtagListMatches(std::string_view list, const std::string& etag) {
  const std::string_view opaque = std::string_view(etag);
  // The tag built in ServeStatic holds only hex digits, a dash and quotes, so splitting at commas
  // cannot cut it. For the list W/"5-a", "6-b" the first pass compares "5-a" and the second "6-b".
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view item = Trim(list.substr(0, comma));
    if (item == "*") return true;
    if (item.size() > 2 && item.substr(0, 2) == "W/") item.remove_prefix(2);
    if (item == opaque) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

void CommonHeaders(Response& res, const std::string& csp) {
  if (!csp.empty()) res.set_header("Content-Security-Policy", csp);
  res.set_header("X-Content-Type-Options", "nosniff");
}

}  // namespace

std::optional<std::string> SafeRelativePath(std::string_view rest) {
  std::string out(rest);
  if (out.empty() || out.back() == '/') out += "index.html";
  // Measured after index.html is added: 250 bytes ending in "/" become 260 and are refused.
  if (out.size() > kMaxRelativePath) return std::nullopt;
  size_t seg_start = 0;
  // Runs one step past the last character so that the end closes the final segment just as a "/"
  // does. In "a//b" the second slash is met with i == seg_start == 2, an empty segment.
  for (size_t i = 0; i <= out.size(); ++i) {
    if (i == out.size() || out[i] == '/') {
      // A segment: not empty, not starting with a dot.
      if (i == seg_start || out[seg_start] == '.') return std::nullopt;
      seg_start = i + 1;
      continue;
    }
    if (!NameChar(out[i])) return std::nullopt;
  }
  return out;
}

std::string ContentTypeFor(std::string_view file_name) {
  // Directories are cut off first, otherwise "v1.2/readme" would yield the extension "2/readme".
  const size_t slash = file_name.rfind('/');
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  const size_t dot = file_name.rfind('.');
  const std::string ext = dot == std::string_view::npos ? "" : util::AsciiLower(file_name.substr(dot + 1));
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"map", "application/json; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"ico", "image/x-icon"},
      {"webp", "image/webp"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
  };
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

std::string HttpDate(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  // gmtime_r fills the caller's struct, where gmtime would share one static buffer between
  // threads.
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<int64_t> ParseHttpDate(std::string_view text) {
  const std::string s(Trim(text));
  struct tm tm {};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Text left over after GMT counts as malformed. A date in another form is absent too, and
  // ServeStatic then sends the file in full.
  if (!end || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  return static_cast<int64_t>(timegm(&tm));
}

void SendNotFound(Response& res) {
  res.status = 404;
  res.set_content("404 page not found", "text/plain; charset=utf-8");
}

void ServeStatic(const std::string& root, std::string_view rest, const Request& req, Response& res,
                 const std::string& csp) {
  CommonHeaders(res, csp);
  const auto rel = SafeRelativePath(rest);
  if (!rel) return SendNotFound(res);

  // Both sides resolved, so a symbolic link anywhere on the way that leads out is caught.
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return SendNotFound(res);
  const fs::path file = fs::canonical(base / *rel, ec);
  if (ec) return SendNotFound(res);
  // The added slash makes the prefix end at a directory boundary: with base /srv/www, the file
  // /srv/www-old/a does not match.
  const std::string base_text = base.string() + "/";
  if (file.string().compare(0, base_text.size(), base_text) != 0) return SendNotFound(res);

  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return SendNotFound(res);

  // Tested after the lookup, so a POST to a missing file gets 404 and not 405.
  if (req.method != "GET" && req.method != "HEAD") {
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
    res.set_content("405 method not allowed", "text/plain; charset=utf-8");
    return;
  }

  char etag[64];
  // Size and modification time in nanoseconds, both in hex: 4096 bytes changed exactly one second
  // after the epoch give "1000-3b9aca00".
  std::snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(st.st_size),
                static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                    static_cast<unsigned long long>(st.st_mtim.tv_nsec));
  const std::string last_modified = HttpDate(st.st_mtim.tv_sec);
  res.set_header("ETag", etag);
  res.set_header("Last-Modified", last_modified);
  // Always asked again, so a changed console reaches every browser at once; unchanged files cost a 304.
  res.set_header("Cache-Control", "no-cache");

  bool fresh = false;
  // If-Modified-Since counts only without If-None-Match, since its whole seconds would miss a
  // second change within the same second that the tag shows.
  if (req.has_header("If-None-Match")) {
    fresh = EtagListMatches(req.get_header_value("If-None-Match"), etag);
  } else if (req.has_header("If-Modified-Since")) {
    const auto since = ParseHttpDate(req.get_header_value("If-Modified-Since"));
    fresh = since && st.st_mtim.tv_sec <= *since;
  }
  if (fresh) {
    res.status = 304;
    res.body.clear();
    return;
  }

  std::ifstream in(file, std::ios::binary);
  std::ostringstream body;
  // Inserting an empty file's buffer sets the stream's fail bit, so the size tells an empty file,
  // answered with 200, from a failed read.
  if (!in || !(body << in.rdbuf())) {
    if (st.st_size != 0) return SendNotFound(res);
  }
  res.status = 200;
  res.set_content(body.str(), ContentTypeFor(file.filename().string()));
}

}  // namespace http

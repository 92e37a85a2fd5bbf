// The console's files as served at /console/: what a browser gets, what revalidation answers, and
// every way of naming a file outside the directory refused with the service's plain 404.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "http/static_files.h"
#include "support/raw_client.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

// Starts the server on the first call and hands the same instance to every later caller, so the
// tests that go through it share one running server and its context. A test that changes the
// context must put it back before it ends, as the directory test does with console_dir.
testenv::TestServer& Srv() {
  static testenv::TestServer srv("kt_console_static", 9);
  return srv;
}

// One raw GET of target exactly as written (no client normalises it); the whole reply text.
std::string RawGet(const std::string& target, const std::string& extra_headers = "") {
  testenv::RawClient c(Srv().port());
  EXPECT_TRUE(c.connected());
  // extra_headers is spliced in between two header lines, so each header passed in must bring its
  // own \r\n. Connection: close asks the server to end the connection after this one reply.
  c.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "Connection: close\r\n\r\n");
  return c.ReadToEnd();
}

// Searches only the part before the blank line, so text in the body cannot match. The leading \r\n
// in the key ties the name to the start of a line; the match is case-sensitive and expects one
// space after the colon. For the last header no \r\n follows, end is npos, and substr clamps the
// oversized count to the end of head. A missing header and an empty one both give "".
std::string Header(const std::string& reply, const std::string& name) {
  const std::string head = reply.substr(0, reply.find("\r\n\r\n"));
  const std::string key = "\r\n" + name + ": ";
  const size_t at = head.find(key);
  if (at == std::string::npos) return "";
  const size_t end = head.find("\r\n", at + key.size());
  return head.substr(at + key.size(), end - at - key.size());
}

TEST(ConsoleStatic, ServesTheAppWithItsTypesAndPolicy) {
  struct Case {
    std::string target, type;
  };
  const Case cases[] = {
      {"/console/", "text/html; charset=utf-8"},
      {"/console/index.html", "text/html; charset=utf-8"},
      {"/console/app.js", "text/javascript; charset=utf-8"},
      {"/console/console.css", "text/css; charset=utf-8"},
      {"/console/views/task.js", "text/javascript; charset=utf-8"},
      {"/console/lib/dygraph.min.js", "text/javascript; charset=utf-8"},
      {"/console/lib/dygraph.css", "text/css; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    if (c.target.find("/lib/") != std::string::npos && !fs::exists(Srv().ctx().config.Console_LibDir))
      continue;  // libjs-dygraphs not installed here
    const std::string r = RawGet(c.target);
    EXPECT_EQ(testenv::StatusOf(r), 200);
    EXPECT_EQ(Header(r, "Content-Type"), c.type);
    const std::string csp = Header(r, "Content-Security-Policy");
    // Scripts from the service only: no inline script, no eval, no other origin.
    const size_t script = csp.find("script-src ");
    ASSERT_NE(script, std::string::npos) << csp;
    // Compares the whole directive up to its semicolon, so an added source such as 'unsafe-inline'
    // fails the test. If script-src comes last, find gives npos and substr runs to the end of the
    // policy.
    EXPECT_EQ(csp.substr(script, csp.find(';', script) - script), "script-src 'self'") << csp;
    EXPECT_EQ(Header(r, "X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(Header(r, "ETag").empty());
    EXPECT_FALSE(Header(r, "Last-Modified").empty());
    EXPECT_FALSE(testenv::BodyOf(r).empty());
  }
  // The page itself has no inline script: every <script> names a file.
  const std::string page = testenv::BodyOf(RawGet("/console/"));
  // The ++at moves past the current match; without it find would return the same tag forever. The
  // space in " src=" keeps an attribute such as data-src= from counting.
  for (size_t at = 0; (at = page.find("<script", at)) != std::string::npos; ++at)
    EXPECT_NE(page.substr(at, page.find('>', at) - at).find(" src="), std::string::npos) << page.substr(at, 80);

  // Without the trailing slash a browser would resolve the page's relative links against / instead
  // of /console/, hence the redirect.
  const std::string root = RawGet("/console");
  EXPECT_EQ(testenv::StatusOf(root), 301);
  EXPECT_EQ(Header(root, "Location"), "/console/");
}

TEST(ConsoleStatic, RevalidationAnswers304) {
  const std::string first = RawGet("/console/app.js");
  const std::string etag = Header(first, "ETag"), modified = Header(first, "Last-Modified");
  ASSERT_FALSE(etag.empty());
  struct Case {
    std::string headers;
    int status;
  };
  // The ETag is pasted in as received, quotes included. The second case passes only if the server
  // reads the header as a list and compares weakly, so that W/"x" matches "x". An unreadable date
  // counts as no condition and gets the full reply.
  const Case cases[] = {
      {"If-None-Match: " + etag + "\r\n", 304},
      {"If-None-Match: \"other\", W/" + etag + "\r\n", 304},
      {"If-None-Match: \"other\"\r\n", 200},
      {"If-Modified-Since: " + modified + "\r\n", 304},
      {"If-Modified-Since: " + http::HttpDate(0) + "\r\n", 200},
      {"If-Modified-Since: not a date\r\n", 200},
      // If-None-Match decides when both are sent.
      {"If-None-Match: \"other\"\r\nIf-Modified-Since: " + modified + "\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    const std::string r = RawGet("/console/app.js", c.headers);
    EXPECT_EQ(testenv::StatusOf(r), c.status);
    if (c.status == 304) {
      // A 304 has no body, but repeats the ETag so the client can match it to its stored copy.
      EXPECT_EQ(testenv::BodyOf(r), "");
      EXPECT_EQ(Header(r, "ETag"), etag);
    }
  }
}

TEST(ConsoleStatic, PathsOutsideTheDirectoryAreRefused) {
  // A console directory of its own with a symbolic link in it that leads out.
  char tmpl[] = "/tmp/kem_console_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  std::ofstream(dir / "index.html") << "<!DOCTYPE html><title>x</title>";
  std::error_code ec;
  fs::create_symlink("/etc/passwd", dir / "escape-link.txt", ec);
  // A link that was never created would also answer 404, so the link targets below mean something
  // only if this succeeded.
  ASSERT_FALSE(ec) << ec.message();
  fs::create_directory_symlink("/etc", dir / "etc-link", ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::string saved = Srv().ctx().console_dir;
  // Up to the restore below there are only EXPECT checks: a failing ASSERT would return early and
  // leave the shared server on this temporary directory.
  Srv().ctx().console_dir = dir.string();

  // Among the spellings, %252e decodes once to the literal text %2e and becomes a dot only if
  // decoded twice. In /console//etc/passwd the remainder is itself an absolute path, which would
  // replace the base directory when joined with std::filesystem. /console/./index.html names a
  // file that exists and is still refused.
  const std::string targets[] = {
      "/console/../README.md",
      "/console/../../../../etc/passwd",
      "/console/%2e%2e/README.md",
      "/console/%2E%2E%2FREADME.md",
      "/console/..%2f..%2fetc%2fpasswd",
      "/console/%252e%252e/README.md",
      "/console/%252e%252e%252fREADME.md",
      "/console/..%5cREADME.md",
      "/console/..\\README.md",
      "/console/%5c..%5c..%5cetc%5cpasswd",
      "/console/index.html%00.js",
      "/console/%00",
      "/console/.%2e/README.md",
      "/console/%u002e%u002e/README.md",
      "/console//etc/passwd",
      "/console/%2fetc%2fpasswd",
      "/console/./index.html",
      "/console/.hidden",
      "/console/lib/../../../../etc/passwd",
      "/console/lib/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
      "/console/lib/",
      "/console/views",
      "/console/escape-link.txt",
      "/console/etc-link/passwd",
      "/console/no-such-file.js",
  };
  for (const auto& t : targets) {
    SCOPED_TRACE(t);
    const std::string r = RawGet(t);
    const int status = testenv::StatusOf(r);
    // 404 in the service's text; a target the HTTP parser itself refuses gets 400.
    EXPECT_TRUE(status == 404 || status == 400) << status;
    if (status == 404) {
      EXPECT_EQ(testenv::BodyOf(r), "404 page not found");
    }
    // Looks through the whole reply whatever its status, since "root:" is how the first line of
    // /etc/passwd usually begins.
    EXPECT_EQ(r.find("root:"), std::string::npos);
  }
  // The same directory still serves its own file.
  EXPECT_EQ(testenv::StatusOf(RawGet("/console/")), 200);
  Srv().ctx().console_dir = saved;
  // remove_all deletes the symbolic links themselves and does not follow them into /etc.
  fs::remove_all(dir, ec);
}

TEST(ConsoleStatic, RelativePathRules) {
  struct Case {
    std::string rest;
    std::optional<std::string> want;
  };
  // An empty rest or one ending in a slash gets index.html appended. "%2e%2e" is refused as
  // literal text, not decoded here. The NUL case gives its length explicitly, because otherwise
  // the string would stop at "a", a plain name.
  const Case cases[] = {
      {"", "index.html"},
      {"views/", "views/index.html"},
      {"app.js", "app.js"},
      {"views/task.js", "views/task.js"},
      {"a-b_c.1.css", "a-b_c.1.css"},
      {"..", std::nullopt},
      {"../x", std::nullopt},
      {"a/../b", std::nullopt},
      {".", std::nullopt},
      {".git/config", std::nullopt},
      {"a//b", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"a\\b", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"%2e%2e", std::nullopt},
      {"a b", std::nullopt},
      {"\xe4\xb8\xad.js", std::nullopt},
      {std::string(256, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    EXPECT_EQ(http::SafeRelativePath(c.rest), c.want);
  }
}

TEST(ConsoleStatic, OtherMethodsAndExistingRoutesUnchanged) {
  auto c = Srv().Client();
  const auto post = c->Post("/console/app.js", "", "text/plain");
  // The result converts to false when no reply arrived, so it is checked before being
  // dereferenced.
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  const auto head = c->Head("/console/app.js");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  // Paths beside the console keep the plain 404, routes keep their envelope.
  const auto other = c->Get("/consolex");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  EXPECT_EQ(other->body, "404 page not found");
  const auto routed = c->Get("/Task/List");
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->status, 200);
  // get_header_value gives "" for an absent header, so this shows that the console's policy is not
  // added to API replies.
  EXPECT_EQ(routed->get_header_value("Content-Security-Policy"), "");
}

}  // namespace

// Parameter parsing without a server: query text, URL-encoded bodies and multipart bodies.
#include <gtest/gtest.h>

#include "http/form.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Feeds literal text to the query, boundary and multipart parsers and compares what they extract.
// Query copies the parsed map into a vector, so the comparison covers order and repeated names as
// well as values. The multipart tests pass a body and its boundary to ParseMultipart, which
// reports success by its result and fills a vector of parts.
Pairs Query(std::string_view text) {
  http::ParamMap m;
  http::ParseQuery(text, m);
  return Pairs(m.begin(), m.end());
}

// Pairs are split at the first equals sign before decoding, so "a=b=c" gives "b=c" while "x%3Dy=1"
// gives the name "x=y". Pairs without a name are dropped, and broken escapes stay as written. The
// NUL case needs an explicit length of 2, since a plain C string would end at the NUL.
TEST(Form, QueryText) {
  const struct {
    const char* text;
    Pairs want;
  } cases[] = {
      {"", {}},
      {"a=1&b=x+y", {{"a", "1"}, {"b", "x y"}}},
      {"a=%E6%B8%A9%E5%BA%A6", {{"a", "温度"}}},
      {"a=%u6E29", {{"a", "温"}}},
      {"a", {{"a", ""}}},
      {"a=&=v&&", {{"a", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"k=1&k=2", {{"k", "1"}, {"k", "2"}}},
      {" a=1 & b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=%zz%4&b=%", {{"a", "%zz%4"}, {"b", "%"}}},
      {"a=%00x", {{"a", std::string("\0x", 2)}}},
      {"x%3Dy=1", {{"x=y", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Query(c.text), c.want);
  }
}

// An empty result means there is no usable form-data boundary. The media type and the parameter
// name match in any letter case, and quotes let the value hold spaces and semicolons.
TEST(Form, Boundary) {
  const struct {
    const char* content_type;
    const char* want;
  } cases[] = {
      {"multipart/form-data; boundary=xyz", "xyz"},
      {"Multipart/Form-Data;boundary=\"a b;c\"", "a b;c"},
      {"multipart/form-data; charset=utf-8; BOUNDARY=q1", "q1"},
      {"multipart/form-data", ""},
      {"multipart/mixed; boundary=xyz", ""},
      {"application/x-www-form-urlencoded", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(http::MultipartBoundary(c.content_type), c.want);
  }
}

TEST(Form, MultipartParts) {
  const std::string body =
      "preamble\r\n--b1\r\n"
      "Content-Disposition: form-data; name=\"a\"\r\n\r\n"
      "温度\r\n"
      "--b1 \r\n"
      "content-disposition: form-data; name=\"f\"; filename=\"x;\\\"1\\\".bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n"
      "line\r\n--b1x\r\nend\r\n"
      "--b1\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "nameless part is skipped\r\n"
      "--b1\r\n"
      "Content-Disposition: form-data; name=\"empty\"\r\n\r\n"
      "\r\n--b1--\r\nepilogue";
  std::vector<http::FormPart> parts;
  ASSERT_TRUE(http::ParseMultipart(body, "b1", parts));
  // The body has four parts, and the one without a name is left out.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "a");
  EXPECT_EQ(parts[0].content, "温度");
  EXPECT_EQ(parts[0].filename, "");
  EXPECT_EQ(parts[1].name, "f");
  EXPECT_EQ(parts[1].filename, "x;\"1\".bin");
  EXPECT_EQ(parts[1].content_type, "application/octet-stream");
  // "--b1x" is content because the boundary is followed by another character. The line break
  // before the real delimiter belongs to the delimiter, so the content ends at "end".
  EXPECT_EQ(parts[1].content, "line\r\n--b1x\r\nend");
  EXPECT_EQ(parts[2].name, "empty");
  EXPECT_EQ(parts[2].content, "");
}

TEST(Form, MalformedMultipartIsRefusedKeepingEarlierParts) {
  const std::string first = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n";
  const struct {
    std::string body;
    size_t parts;
  } cases[] = {
      {"", 0},
      {"no delimiter at all", 0},
      {"--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv", 0},  // never closed
      {"--b\r\nContent-Disposition: form-data; name=\"a\"\r\nv\r\n--b--", 0},  // no header end
      {"--bX\r\n\r\nv\r\n--b--", 0},
      {first + "--b\r\nContent-Disposition: form-data; name=\"c\"", 1},
      {first + "--bjunk", 0},  // the boundary text alone does not end the part
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::vector<http::FormPart> parts;
    EXPECT_FALSE(http::ParseMultipart(c.body, "b", parts));
    // A part counts once its closing delimiter has been read, so a later broken part leaves 1,
    // while "--bjunk" closes nothing and leaves 0.
    EXPECT_EQ(parts.size(), c.parts);
  }
  std::vector<http::FormPart> parts;
  EXPECT_FALSE(http::ParseMultipart(first + "--b--", "", parts));
}

}  // namespace

#pragma once
// Files below one directory served as static content: the request path is checked before the file
// system sees it, the file must resolve (symbolic links followed) to a regular file inside the
// directory, and replies carry a content type by extension, validators (ETag, Last-Modified) with
// 304 answers, and the given Content-Security-Policy.
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace http {

// The relative file path for the part of a decoded request path below the served directory
// ("" and a trailing "/" name index.html). Absent for anything that could leave the directory or
// name a hidden file: only ASCII letters, digits, ".", "_" and "-" in "/"-separated segments,
// no empty segment, no segment starting with "." (so no ".." and no "."), at most 255 bytes. A
// "%" left after the server's one decoding (double encoding), a backslash or a NUL is refused.
std::optional<std::string> SafeRelativePath(std::string_view rest);

// Content type by the file name's extension (case-insensitive); application/octet-stream for
// unknown ones.
std::string ContentTypeFor(std::string_view file_name);

// HTTP-date text ("Tue, 15 Dec 2026 01:02:03 GMT") of Unix seconds, and back (absent when malformed).
std::string HttpDate(int64_t unix_seconds);
std::optional<int64_t> ParseHttpDate(std::string_view text);

// The service's answer for a path it does not serve: 404 "404 page not found" as plain text.
void SendNotFound(Response& res);

// Answers req with the file rest names below root (rest as for SafeRelativePath): 200 with the
// content (no body for HEAD), 304 when the request's If-None-Match or If-Modified-Since matches,
// 404 for a refused path or a missing, unreadable or non-regular file, or one that resolves outside
// root; 405 for methods other than GET and HEAD. Every answer carries csp as its
// Content-Security-Policy (when not empty) and X-Content-Type-Options: nosniff.
void ServeStatic(const std::string& root, std::string_view rest, const Request& req, Response& res,
                 const std::string& csp);

}  // namespace http

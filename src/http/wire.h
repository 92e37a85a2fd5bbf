#pragma once
// The bytes between Beast's parser and the socket: a parsed request becomes the handlers'
// Request (path, query, form and multipart values decoded), and a Response becomes its status
// line and headers, sent together with the body by one non-blocking sendmsg.
//
// Threads: no shared state. HeadDefaults is built with the server and then only read; a
// ReplyHead belongs to one session and is used by whichever thread runs that session's reply
// (its I/O thread, or the worker that ran the handler).
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/message.h"

namespace http {

// Moves method, target, version, headers and body of a parsed request into req (the rest of req
// is left as it is).
void TakeRequest(boost::beast::http::request<boost::beast::http::string_body>& msg, Request& req);

// Path, query values, then URL-encoded or multipart body values. False for a multipart body
// that cannot be read.
bool ReadParams(Request& req);

// What the head of every reply of one server is built from.
struct HeadDefaults {
  // Server and CORS headers, the same for every routed reply, in name order (as a Headers
  // multimap lists them: equal names in the order they were added).
  std::vector<std::pair<std::string, std::string>> common;
  std::string keep_alive;  // the Keep-Alive value: "timeout=<idle seconds>"
};

// The head of one reply: status line and headers, reused from reply to reply.
class ReplyHead {
 public:
  // The status line and headers of res: the reply's headers in name order, as the multimap of
  // names would list them with the common headers (when with_common) added first and the framing
  // headers (length, connection) last.
  void Build(const Response& res, const HeadDefaults& defaults, bool with_common, bool close, bool http10);
  const std::string& text() const { return head_; }

 private:
  struct Line {
    std::string_view name, value;
  };
  std::vector<Line> lines_;  // reused for every reply's head
  std::vector<Line> own_;    // the reply's own headers, reused likewise
  std::vector<Line> common_;  // views of the common headers of common_source_
  const HeadDefaults* common_source_ = nullptr;
  std::string head_;
};

// One non-blocking send of head and body on socket fd; the bytes the socket took (0 on any
// error: the write from the I/O thread then meets it).
size_t SendNow(int fd, const std::string& head, std::string_view body);

}  // namespace http

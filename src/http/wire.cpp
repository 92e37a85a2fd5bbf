/*
 * Converts a parsed Beast message into a Request, and a Response into head text and a send.
 * TakeRequest must run before ReadParams, which works on the target, headers and body it stored.
 * On the way out, Build leaves the head text in the ReplyHead, and SendNow offers it to the socket
 * with the body and may take only part of both.
 */
#include "http/wire.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <charconv>

#include <boost/beast/http/status.hpp>

#include "util/text.h"

namespace http {

namespace bhttp = boost::beast::http;

void TakeRequest(bhttp::request<bhttp::string_body>& msg, Request& req) {
  req.method.assign(msg.method_string().data(), msg.method_string().size());
  req.target.assign(msg.target().data(), msg.target().size());
  req.version = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : msg)
    req.headers.emplace(std::string(f.name_string()), std::string(f.value()));
  // The body is moved, not copied, so msg must not be read for it afterwards.
  req.body = std::move(msg.body());
}

bool ReadParams(Request& req) {
  std::string_view target = req.target;
  if (util::AsciiIStartsWith(target, "http://") || util::AsciiIStartsWith(target, "https://")) {
    const size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  const size_t q = target.find('?');
  // Split before decoding, so an encoded "?" (%3F) stays part of the path.
  req.path = DecodeUrl(target.substr(0, q), false);
  if (q != std::string_view::npos) ParseQuery(target.substr(q + 1), req.params);

  if (req.body.empty() && !req.has_header("Content-Type")) return true;
  const std::string type = req.get_header_value("Content-Type");
  // Matching only the start accepts parameters such as "; charset=utf-8". Other types leave the
  // body unparsed and still succeed.
  if (util::AsciiIStartsWith(type, "application/x-www-form-urlencoded")) {
    ParseQuery(req.body, req.params);
  } else if (util::AsciiIStartsWith(type, "multipart/form-data")) {
    const std::string boundary = MultipartBoundary(type);
    std::vector<FormPart> parts;
    if (boundary.empty() || !ParseMultipart(req.body, boundary, parts)) return false;
    for (auto& p : parts) {
      // Copied, because the part moved into the map keeps its own name as well.
      std::string name = p.name;
      req.files.emplace(std::move(name), std::move(p));
    }
  }
  return true;
}

void ReplyHead::Build(const Response& res, const HeadDefaults& defaults, bool with_common, bool close, bool http10) {
  char len[24];
  const auto r = std::to_chars(len, len + sizeof len, res.body.size());
  const std::string_view length(len, static_cast<size_t>(r.ptr - len));

  // Three runs, each in name order: the common headers, the reply's own (a multimap's order) and
  // the framing lines. Merged with the earlier run first among equal names, they read as a
  // stable sort of the three one after the other would leave them, without sorting per reply.
  own_.clear();
  bool has_type = false;
  for (const auto& [name, value] : res.headers) {
    if (util::AsciiIEquals(name, "Content-Length") || util::AsciiIEquals(name, "Connection") ||
        util::AsciiIEquals(name, "Keep-Alive"))
      continue;  // the server frames the reply itself
    has_type = has_type || util::AsciiIEquals(name, "Content-Type");
    own_.push_back({name, value});
  }
  // Pushed in name order: Connection, Content-Length, Content-Type, Keep-Alive.
  Line framing[4];
  // A 200 with a 5-byte typed body on a kept HTTP/1.1 connection gets two lines, Content-Length: 5
  // and Keep-Alive.
  size_t n_framing = 0;
  if (close) framing[n_framing++] = {"Connection", "close"};
  else if (http10) framing[n_framing++] = {"Connection", "keep-alive"};  // 1.0 closes unless told
  if (res.status != 304) framing[n_framing++] = {"Content-Length", length};  // a 304 has no body to frame
  if (!res.body.empty() && !has_type) framing[n_framing++] = {"Content-Type", "text/plain"};
  if (!close) framing[n_framing++] = {"Keep-Alive", defaults.keep_alive};

  struct Run {
    const Line* at;
    const Line* end;
  };
  Run runs[3] = {{common_.data(), common_.data()}, {own_.data(), own_.data() + own_.size()},
                 {framing, framing + n_framing}};
  if (with_common) {
    // The views are reused while the same defaults are passed, which relies on their strings never
    // changing after the first Build.
    if (common_.size() != defaults.common.size() || common_source_ != &defaults) {
      common_.clear();
      for (const auto& [name, value] : defaults.common) common_.push_back({name, value});
      common_source_ = &defaults;
    }
    runs[0] = {common_.data(), common_.data() + common_.size()};
  }
  lines_.clear();
  for (;;) {
    // Picks the smallest name at the front of the runs; the strict comparison leaves ties to the
    // earlier run. Common Server, own Content-Type and framing Content-Length come out as
    // Content-Length, Content-Type, Server.
    Run* next = nullptr;
    for (Run& run : runs)
      if (run.at != run.end && (!next || CaseLess{}(run.at->name, next->at->name))) next = &run;
    if (!next) break;
    lines_.push_back(*next->at++);
  }

  head_.clear();
  // Sent to HTTP/1.0 clients too; for them the Connection line carries the difference.
  head_ += "HTTP/1.1 ";
  char status[8];
  head_.append(status, std::to_chars(status, status + sizeof status, res.status).ptr);
  head_ += ' ';
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(res.status));
  head_.append(reason.data(), reason.size());
  head_ += "\r\n";
  for (const Line& l : lines_) {
    head_ += l.name;
    head_ += ": ";
    head_ += l.value;
    head_ += "\r\n";
  }
  head_ += "\r\n";
}

size_t SendNow(int fd, const std::string& head, std::string_view body) {
  iovec iov[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  // An empty body is left out of the vector.
  msg.msg_iovlen = iov[1].iov_len > 0 ? 2 : 1;
  // MSG_DONTWAIT returns instead of blocking on a full socket buffer, and MSG_NOSIGNAL turns a
  // closed peer into an error instead of a SIGPIPE that would end the process.
  const ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  // The count runs across both pieces: with a 200-byte head, 500 means the head and 300 bytes of
  // body went out, and the caller continues from there.
  return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace http

#pragma once
// A bare TCP client for HTTP tests that a library client cannot express: pipelined requests,
// half-sent heads, broken bodies, resets. Every read waits at most the socket's receive timeout.
#include <string>

namespace testenv {

class RawClient {
 public:
  // Connects to 127.0.0.1:port; recv_timeout_s bounds every read.
  explicit RawClient(int port, int recv_timeout_s = 30);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // One reply: the head and as many body bytes as its Content-Length says. "" when the connection
  // closed or the read timed out before a whole reply arrived.
  std::string ReadReply();
  // Everything until the server closes (or the timeout): what is left.
  std::string ReadToEnd();
  // True when the server has closed the connection (a read returns end of stream or a reset).
  bool ClosedByServer();
  // Closes with a reset instead of an orderly close.
  void Reset();
  void Close();

 private:
  int fd_ = -1;
  std::string pending_;
};

// The status code of a reply text ("HTTP/1.1 413 ..." -> 413), 0 when it is not a reply.
int StatusOf(const std::string& reply);
// The body of a reply text.
std::string BodyOf(const std::string& reply);

}  // namespace testenv

/*
 * Exchanges raw bytes with a loopback server over a blocking socket and cuts HTTP replies out of
 * the stream. The reading methods share pending_, which keeps bytes received but not yet returned,
 * so data left over from one call is available to the next.
 */
#include "support/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace testenv {

RawClient::RawClient(int port, int recv_timeout_s) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  timeval tv{recv_timeout_s, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Closing on failure sets fd_ to -1, which is how connected() reports it.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Close();
}

RawClient::~RawClient() { Close(); }

bool RawClient::Send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string RawClient::ReadReply() {
  char buf[16384];
  for (;;) {
    // The buffer is searched before any recv, so a pipelined reply that arrived along with the
    // previous one is returned without waiting.
    const size_t head_end = pending_.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      size_t length = 0;
      // Content-Length, matched without regard to case.
      std::string lower = pending_.substr(0, head_end);
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The leading line break keeps a header such as X-Content-Length from matching. The 17 below
      // is the length of this search text.
      const size_t at = lower.find("\r\ncontent-length:");
      if (at != std::string::npos) length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
      // A head ending at offset 40 with a length of 5 makes 49 bytes: 40, the 4 of the blank line,
      // and the body.
      const size_t total = head_end + 4 + length;
      if (pending_.size() >= total) {
        std::string reply = pending_.substr(0, total);
        pending_.erase(0, total);
        return reply;
      }
    }
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    pending_.append(buf, static_cast<size_t>(n));
  }
}

std::string RawClient::ReadToEnd() {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending_.append(buf, static_cast<size_t>(n));
  }
  std::string out;
  out.swap(pending_);
  return out;
}

bool RawClient::ClosedByServer() {
  char c;
  for (;;) {
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;
    // A receive timeout also gives a negative result but counts as still open.
    if (n < 0) return errno == ECONNRESET;
    // Data that arrives before the close is kept for a later read.
    pending_ += c;
  }
}

void RawClient::Reset() {
  if (fd_ < 0) return;
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

void RawClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int StatusOf(const std::string& reply) {
  // Twelve characters are the 9 of the prefix plus three status digits.
  if (reply.compare(0, 9, "HTTP/1.1 ") != 0 || reply.size() < 12) return 0;
  return std::atoi(reply.substr(9, 3).c_str());
}

std::string BodyOf(const std::string& reply) {
  const size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

}  // namespace testenv

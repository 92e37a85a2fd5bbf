/*
 * Relays bytes between loopback clients and a target, applying faults that other threads request
 * through shared flags. AcceptLoop turns each accepted socket into a Conn with its own thread in
 * Forward, where latency, stalls, byte limits and resets take effect and where both sockets are
 * closed. Most controls just set an atomic that the loops poll; ResetAll marks the current
 * connections and waits for them to leave. mu_ guards the connection and thread lists, and cv_
 * reports each departure.
 */
#include "support/fault_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace testenv {

// Once its thread runs, only Forward touches the sockets; other threads ask for an abort through
// reset.
struct FaultProxy::Conn {
  int client = -1;
  int server = -1;
  int64_t limit = -1;  // abort after this many forwarded bytes; -1: never
  std::atomic<bool> reset{false};
};

namespace {

// Ends a socket with a TCP RST instead of the orderly FIN.
void Abort(int& fd) {
  if (fd < 0) return;
  // Lingering switched on with a time of zero makes close discard unsent data and send the RST.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
  fd = -1;
}

void Close(int& fd) {
  if (fd < 0) return;
  ::close(fd);
  fd = -1;
}

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the test process. A send may take only part of the data, hence the loop.
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int ConnectTo(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  // Addresses are tried in resolver order until one connects. fd is negative after every failed
  // attempt, so running out of addresses returns -1.
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  return fd;
}

}  // namespace

FaultProxy::FaultProxy(const std::string& target) {
  const auto colon = target.rfind(':');
  target_host_ = target.substr(0, colon);
  target_port_ = colon == std::string::npos ? 0 : std::atoi(target.c_str() + colon + 1);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then writes back into a.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (colon == std::string::npos || listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 128) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::fprintf(stderr, "fault proxy for %s cannot listen\n", target.c_str());
    std::exit(1);
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FaultProxy::~FaultProxy() {
  stopping_ = true;
  // The acceptor goes first because it alone adds to threads_. The forwarders are joined without
  // holding mu_, since each takes it to remove its connection before ending, and a join under the
  // lock would deadlock.
  acceptor_.join();
  std::list<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
}

std::string FaultProxy::address() const { return "127.0.0.1:" + std::to_string(port_); }

void FaultProxy::SetLatency(std::chrono::milliseconds d) { latency_ms_ = d.count(); }
void FaultProxy::ResetNextAfter(uint64_t bytes) { reset_next_after_ = static_cast<int64_t>(bytes); }
void FaultProxy::Stall() { stalled_ = true; }
void FaultProxy::Resume() { stalled_ = false; }
void FaultProxy::Refuse(bool on) { refuse_ = on; }

int FaultProxy::open_connections() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(conns_.size());
}

void FaultProxy::ResetAll() {
  std::unique_lock lock(mu_);
  std::vector<Conn*> marked;
  for (auto& c : conns_) {
    c->reset = true;
    marked.push_back(c.get());
  }
  // Waiting releases mu_, which the forwarders need to remove themselves. The pointers in marked
  // are only compared, not dereferenced, so a Conn may be destroyed meanwhile.
  cv_.wait_for(lock, std::chrono::seconds(5), [&] {
    return std::none_of(conns_.begin(), conns_.end(), [&](const std::shared_ptr<Conn>& c) {
      return std::find(marked.begin(), marked.end(), c.get()) != marked.end();
    });
  });
}

void FaultProxy::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms timeout bounds how long an idle loop takes to notice stopping_.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    ++accepted_;
    if (refuse_) {
      ++resets_;
      Abort(fd);
      continue;
    }
    auto c = std::make_shared<Conn>();
    c->client = fd;
    // The exchange gives the limit to one connection and disarms it in the same step. Refused
    // connections have already left the loop body, so they do not use it up.
    c->limit = reset_next_after_.exchange(-1);
    std::lock_guard lock(mu_);
    conns_.push_back(c);
    threads_.emplace_back([this, c] { Forward(c); });
  }
}

// Waits d in small steps; false when the connection is to be aborted meanwhile.
bool FaultProxy::Sleep(std::chrono::milliseconds d, const Conn& c) const {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (c.reset || stopping_) return false;
    // Short steps let a reset or shutdown cut a long latency short; a 12 ms wait is roughly 5, 5
    // and 2 ms.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(5), until - std::chrono::steady_clock::now()));
  }
  return !(c.reset || stopping_);
}

void FaultProxy::Forward(const std::shared_ptr<Conn>& c) {
  bool abort = false;
  c->server = ConnectTo(target_host_, target_port_);
  if (c->server < 0) abort = true;
  int64_t forwarded = 0;
  std::vector<char> buf(16384);
  while (!abort) {
    if (c->reset || stopping_) {
      abort = true;
      break;
    }
    // Nothing is read during a stall, so new data stays in the kernel's socket buffers.
    if (stalled_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    pollfd p[2] = {{c->client, POLLIN, 0}, {c->server, POLLIN, 0}};
    if (::poll(p, 2, 20) <= 0) continue;
    bool closed = false;
    for (int i = 0; i < 2 && !abort && !closed; ++i) {
      // Hang-ups and errors are also sent on to recv, whose result tells an orderly end from a
      // failure.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int from = i == 0 ? c->client : c->server;
      const int to = i == 0 ? c->server : c->client;
      ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
      if (n <= 0) {
        closed = true;  // one side ended (or failed): end the other in the same way below
        if (n < 0) abort = true;
        break;
      }
      bool last = false;
      // With a limit of 100, 90 bytes forwarded and a chunk of 30, n is cut to 10, those are sent,
      // and the connection is aborted. A limit of 0 aborts at the first chunk with nothing sent.
      if (c->limit >= 0 && forwarded + n >= c->limit) {
        n = static_cast<ssize_t>(c->limit - forwarded);
        last = true;
      }
      // Latency goes on the way to the target only, so it counts once per round trip.
      const auto lat = std::chrono::milliseconds(latency_ms_.load());
      if (i == 0 && lat.count() > 0 && !Sleep(lat, *c)) {
        abort = true;
        break;
      }
      // A stall that began while the chunk was in hand holds it until the stall ends.
      while (stalled_ && !c->reset && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (c->reset || stopping_ || (n > 0 && !SendAll(to, buf.data(), static_cast<size_t>(n)))) {
        abort = true;
        break;
      }
      forwarded += n;
      if (last) abort = true;
    }
    if (closed) break;
  }
  if (abort) {
    // Counting comes before closing, so a test that sees the reset at its client finds the counter
    // already raised.
    ++resets_;
    Abort(c->client);
    Abort(c->server);
  } else {
    Close(c->client);
    Close(c->server);
  }
  std::lock_guard lock(mu_);
  // The entry leaves the list only after both sockets are closed, which is what lets ResetAll take
  // its absence as proof that the connection is gone.
  conns_.remove(c);
  cv_.notify_all();
}

}  // namespace testenv

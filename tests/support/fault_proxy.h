#pragma once
// A TCP proxy on 127.0.0.1 that forwards to a target host:port (the test MariaDB or Redis) and
// injects network faults on command while traffic flows, so tests can point the service at it
// instead of at the real server and see how it copes with a slow, broken or silent peer.
//
// Every accepted connection opens its own connection to the target and gets one thread that
// copies bytes both ways. The controls, callable from any thread at any time:
//   SetLatency(d)      each chunk read from the client waits d before it goes to the target, so
//                      every request/response round trip takes at least d longer (answers are not
//                      delayed a second time). 0 turns it off.
//   ResetAll()         every current connection is aborted on both sides with a TCP RST
//                      (SO_LINGER 0 and close); returns once they are gone (or after 5 s).
//   ResetNextAfter(n)  the next accepted connection is aborted the same way once it has forwarded
//                      n bytes (both directions together); the bytes up to n are delivered.
//   Stall() / Resume() stop copying in both directions without closing anything, as a hung server
//                      or a dead link would look; already-read bytes are held, then flow again.
//   Refuse(true/false) new connections are aborted right after they are accepted (the client sees
//                      a reset at connect or at its first read); current ones are left alone.
// Connections never time out on their own; the destructor aborts whatever is still open.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace testenv {

class FaultProxy {
 public:
  // Listens on a free loopback port and forwards to target ("host:port"). Aborts the test binary
  // when it cannot listen.
  explicit FaultProxy(const std::string& target);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:port", for a service's configured address.
  std::string address() const;

  void SetLatency(std::chrono::milliseconds d);
  void ResetAll();
  void ResetNextAfter(uint64_t bytes);
  void Stall();
  void Resume();
  void Refuse(bool on);

  // Connections being forwarded now, and those accepted (refused ones included) since the start.
  int open_connections() const;
  uint64_t accepted() const { return accepted_.load(); }
  // Connections the proxy has aborted with a reset (by any of the controls) since the start.
  uint64_t resets() const { return resets_.load(); }

 private:
  struct Conn;
  void AcceptLoop();
  void Forward(const std::shared_ptr<Conn>& c);
  bool Sleep(std::chrono::milliseconds d, const Conn& c) const;

  std::string target_host_;
  int target_port_ = 0;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> latency_ms_{0};
  std::atomic<bool> stalled_{false};
  std::atomic<bool> refuse_{false};
  std::atomic<int64_t> reset_next_after_{-1};
  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> resets_{0};

  mutable std::mutex mu_;
  std::condition_variable cv_;  // a connection ended
  std::list<std::shared_ptr<Conn>> conns_;
  std::list<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace testenv

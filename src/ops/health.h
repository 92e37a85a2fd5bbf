#pragma once
// Liveness and readiness. /healthz only says that the process serves; /readyz asks MySQL and
// Redis, each within a bound, and names the one that did not answer.
//
// A dependency that hangs must not hold the caller, nor pile up threads: each check runs on a
// thread of its own, at most one per dependency at any time; callers that arrive while one runs
// wait for that one's answer (up to their own deadline) instead of starting another.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cache/redis.h"
#include "db/mysql.h"

namespace ops {

struct ProbeResult {
  bool ok = false;
  std::string detail;  // "ok", or why not (never a secret)
};

class Probe {
 public:
  // check runs on the probe's own thread; it must end by itself (its own socket timeouts).
  using Check = std::function<bool(std::string* detail)>;
  explicit Probe(Check check);
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // Starts a check unless one is running; returns the ticket to wait for.
  uint64_t Start();
  // The answer of the check behind ticket, or "no answer within …" once deadline has passed.
  ProbeResult Wait(uint64_t ticket, std::chrono::steady_clock::time_point deadline);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Readiness {
  ProbeResult mysql, redis;
  bool ready() const { return mysql.ok && redis.ok; }
  // The plain-text body: one line per dependency, "mysql: ok" or "mysql: failed (…)".
  std::string Text() const;
};

// The readiness checks of one instance, against the servers of its settings.
class ReadinessCheck {
 public:
  // Each check gets timeout; both run at once, so the whole answer takes at most timeout. With
  // sentinels enabled the Redis check asks the primary they name.
  ReadinessCheck(db::ConnConfig mysql, std::string redis_address, std::string redis_password,
                 int redis_db, std::chrono::milliseconds timeout = std::chrono::seconds(1),
                 cache::Sentinels sentinels = {});
  // Built from explicit checks (tests).
  ReadinessCheck(Probe::Check mysql, Probe::Check redis,
                 std::chrono::milliseconds timeout = std::chrono::seconds(1));

  Readiness Run();

 private:
  std::unique_ptr<Probe> database_probe_, redis_probe_;
  std::chrono::milliseconds timeout_;
};

}  // namespace ops

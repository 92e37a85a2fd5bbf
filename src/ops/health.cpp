/*
 * Asks two dependencies whether they answer, without letting a hung one block the caller. Probe
 * runs its check on a detached thread and numbers each run with a ticket; Start returns the
 * ticket, and Wait sleeps until that run has finished or the deadline passes. ReadinessCheck::Run
 * starts both probes before it waits for either.
 */
#include "ops/health.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cache/redis.h"

namespace ops {

struct Probe::State {
  Check check;
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  uint64_t started = 0;   // ticket of the latest check started
  uint64_t finished = 0;  // ticket of the latest check finished
  ProbeResult last;
};

Probe::Probe(Check check) : state_(std::make_shared<State>()) { state_->check = std::move(check); }

// A check still running keeps the state alive through its own reference.
Probe::~Probe() = default;

// The first call returns ticket 1, and so does a second one while that check runs; after it has
// finished, the next call starts ticket 2.
uint64_t Probe::Start() {
  std::lock_guard lock(state_->mu);
  if (state_->running) return state_->started;
  state_->running = true;
  const uint64_t ticket = ++state_->started;
  std::thread([s = state_, ticket] {
    ProbeResult r;
    // An exception leaving a thread would end the process, so a std::exception becomes a failed
    // result with its text.
    try {
      r.ok = s->check(&r.detail);
    } catch (const std::exception& e) {
      r.ok = false;
      r.detail = e.what();
    }
    if (r.ok && r.detail.empty()) r.detail = "ok";
    std::lock_guard lock(s->mu);
    s->last = std::move(r);
    s->finished = ticket;
    s->running = false;
    s->cv.notify_all();
  }).detach();
  return ticket;
}

ProbeResult Probe::Wait(uint64_t ticket, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mu);
  // The test is >= because a newer check may have finished before this waiter woke; it then gets
  // the newer answer. A timeout does not stop the check, and later callers can still join it.
  if (!state_->cv.wait_until(lock, deadline, [&] { return state_->finished >= ticket; }))
    return ProbeResult{false, "no answer in time"};
  return state_->last;
}

std::string Readiness::Text() const {
  auto line = [](const char* name, const ProbeResult& r) {
    return std::string(name) + (r.ok ? ": ok\n" : ": failed (" + r.detail + ")\n");
  };
  return line("mysql", mysql) + line("redis", redis);
}

ReadinessCheck::ReadinessCheck(db::ConnConfig mysql, std::string redis_address,
                               std::string redis_password, int redis_db,
                               std::chrono::milliseconds timeout, cache::Sentinels sentinels)
    : timeout_(timeout) {
  // Socket bounds a little inside the caller's, so a hung server frees the probe thread soon.
  const unsigned secs = static_cast<unsigned>(std::max<int64_t>(1, timeout.count() / 1000));
  // secs is in whole seconds, rounded down and at least 1: 2500 ms gives 2, 400 ms gives 1.
  mysql.connect_timeout_s = secs;
  mysql.read_timeout_s = secs;
  database_probe_ = std::make_unique<Probe>([cfg = std::move(mysql)](std::string* detail) {
    // A fresh connection each time: readiness means new connections can be made, too.
    return db::Ping(cfg, detail);
  });
  auto redis = std::make_shared<cache::Redis>(std::move(redis_address), std::move(redis_password),
                                              redis_db, timeout, std::move(sentinels));
  redis_probe_ = std::make_unique<Probe>([redis](std::string* detail) {
    const auto r = redis->Command({"PING"}, detail);
    if (!r) return false;
    // A server that answers with an error counts as not ready, with the error text as the reason.
    if (r->is_error()) {
      *detail = r->str;
      return false;
    }
    return true;
  });
}

ReadinessCheck::ReadinessCheck(Probe::Check mysql, Probe::Check redis, std::chrono::milliseconds timeout)
    : database_probe_(std::make_unique<Probe>(std::move(mysql))),
      redis_probe_(std::make_unique<Probe>(std::move(redis))),
      timeout_(timeout) {}

Readiness ReadinessCheck::Run() {
  // One deadline serves both waits: if MySQL uses up all of it, the wait for Redis returns at
  // once, with its answer if that has arrived.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  const uint64_t m = database_probe_->Start();
  const uint64_t r = redis_probe_->Start();
  Readiness out;
  out.mysql = database_probe_->Wait(m, deadline);
  out.redis = redis_probe_->Wait(r, deadline);
  return out;
}

}  // namespace ops

/*
 * Limits running jobs by counting slots under a mutex, with a condition variable for callers that
 * find none free. Enter gives up on a full queue or a timeout, while EnterWaiting sleeps without
 * limit. Leave frees a slot and wakes one sleeper. The core counts at the end help to size such a
 * gate.
 */
#include "util/work_gate.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace util {

WorkGate::WorkGate(int slots, int queue_length, std::chrono::milliseconds max_wait)
    : slots_(std::max(1, slots)), queue_length_(std::max(0, queue_length)), max_wait_(max_wait) {}

void WorkGate::Configure(int slots, int queue_length, std::chrono::milliseconds max_wait) {
  std::lock_guard lk(m_);
  slots_ = std::max(1, slots);
  queue_length_ = std::max(0, queue_length);
  max_wait_ = max_wait;
  // Restarts from the jobs still running; if slots_ drops below that number, new entries wait
  // until enough have left.
  peak_running_ = running_;
  freed_.notify_all();
}

void WorkGate::TakeLocked() {
  ++running_;
  peak_running_ = std::max(peak_running_, running_);
}

WorkGate::Entry WorkGate::Enter() {
  std::unique_lock lk(m_);
  if (running_ < slots_ && waiting_ == 0) {
    TakeLocked();
    return Entry::Granted;
  }
  if (waiting_ >= queue_length_) {
    ++refused_;
    return Entry::QueueFull;
  }
  ++waiting_;
  const bool got = freed_.wait_for(lk, max_wait_, [this] { return running_ < slots_; });
  --waiting_;
  if (!got) {
    ++refused_;
    return Entry::TimedOut;
  }
  TakeLocked();
  return Entry::Granted;
}

void WorkGate::EnterWaiting() {
  std::unique_lock lk(m_);
  // Counted without checking queue_length_, so these callers can fill the queue and make Enter
  // answer QueueFull.
  ++waiting_;
  freed_.wait(lk, [this] { return running_ < slots_; });
  --waiting_;
  TakeLocked();
}

void WorkGate::Leave() {
  {
    std::lock_guard lk(m_);
    --running_;
  }
  freed_.notify_one();
}

WorkGate::Stats WorkGate::Snapshot() const {
  std::lock_guard lk(m_);
  return Stats{slots_, queue_length_, running_, waiting_, peak_running_, refused_};
}

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  // hardware_concurrency may return 0 when the count is unknown, hence the lower bound.
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int CoresLessOne() {
  const int n = UsableCores();
  return n > 1 ? n - 1 : 1;
}

}  // namespace util

/*
 * Counts the units in use under one mutex, with one condition variable for jobs that find none
 * free. Enter takes a unit at once, refuses, or draws a number and sleeps until serving_ reaches
 * it. A destroyed Ticket returns its units through Give, which wakes the sleepers. Tickets hold a
 * plain pointer to the budget, so it must outlive them.
 */
#include "util/work_budget.h"

#include <algorithm>

namespace util {

WorkBudget::WorkBudget(int units, int queue_length)
    : units_(std::max(1, units)), queue_length_(std::max(0, queue_length)) {}

void WorkBudget::Configure(int units, int queue_length) {
  std::lock_guard lk(m_);
  units_ = std::max(1, units);
  queue_length_ = std::max(0, queue_length);
  counts_.peak_waiting = counts_.waiting;
  changed_.notify_all();
}

WorkBudget::Ticket WorkBudget::Enter() {
  std::unique_lock lk(m_);
  if (counts_.waiting == 0 && in_use_ < units_) {
    ++in_use_;
    ++counts_.entered;
    return Ticket(this, 1);
  }
  if (counts_.waiting >= queue_length_) {
    ++counts_.refused;
    return Ticket();
  }
  // Served by number: the job that queued first takes the first unit that comes free.
  const uint64_t number = next_number_++;
  ++counts_.waiting;
  counts_.peak_waiting = std::max(counts_.peak_waiting, counts_.waiting);
  const auto since = std::chrono::steady_clock::now();
  // Each sleeper waits for its own number, so wake-ups must reach all of them: notify_one could
  // wake a job whose turn has not come.
  changed_.wait(lk, [&] { return serving_ == number && in_use_ < units_; });
  ++serving_;
  --counts_.waiting;
  ++in_use_;
  ++counts_.entered;
  ++counts_.waited;
  counts_.wait_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  lk.unlock();
  changed_.notify_all();  // the next in line may find a unit too
  return Ticket(this, 1);
}

bool WorkBudget::Ticket::TryGrow() {
  if (!budget_) return false;
  std::lock_guard lk(budget_->m_);
  // With 4 units and 1 in use, 2 stay free after growing, so it is granted; with 2 in use only 1
  // would, so it is refused.
  if (budget_->counts_.waiting > 0 || budget_->units_ - budget_->in_use_ - 1 < budget_->units_ / 2) return false;
  ++budget_->in_use_;
  ++units_;
  return true;
}

WorkBudget::Ticket::~Ticket() {
  if (budget_ && units_ > 0) budget_->Give(units_);
}

void WorkBudget::Give(int units) {
  {
    std::lock_guard lk(m_);
    in_use_ -= units;
  }
  changed_.notify_all();
}

WorkBudget::Stats WorkBudget::Snapshot() const {
  std::lock_guard lk(m_);
  Stats s = counts_;
  s.units = units_;
  s.queue_length = queue_length_;
  s.in_use = in_use_;
  return s;
}

}  // namespace util

/*
 * Runs posted functions on a fixed set of threads while capping how many count as running. Post
 * hands a job to a sleeping worker when there is room, else queues it; a worker that finishes
 * takes the next queued job itself before it sleeps. The watcher makes room by no longer counting
 * long-running jobs. Whoever makes room fills it under the same hold of mu_, so no job stays
 * queued while both room and a sleeping worker exist.
 */
#include "http/worker_pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace http {

// The kernel sleeps only if permit_ is still 0, so an Unpark between the exchange and the call is
// not lost; the loop absorbs wake-ups that bring no permit.
void Parker::Park() {
  while (permit_.exchange(0, std::memory_order_acquire) == 0)
    ::syscall(SYS_futex, &permit_, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
}

// The release pairs with Park's acquire: the woken worker reads its job without holding mu_.
void Parker::Unpark() {
  if (permit_.exchange(1, std::memory_order_release) == 0)
    ::syscall(SYS_futex, &permit_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

WorkerPool::WorkerPool(int n, int active, Clock::duration slow, std::atomic<int64_t>& queue_length)
    : queue_length_(queue_length), workers_(std::max(1, n)), active_(std::clamp(active, 1, std::max(1, n))),
      slow_(slow) {
  live_ = static_cast<int>(workers_.size());
  for (auto& w : workers_) w.thread = std::thread([this, &w] { Loop(w); });
  watcher_ = std::thread([this] { Watch(); });
}

void WorkerPool::Post(std::function<void()> job) {
  std::unique_lock<std::mutex> lk(mu_);
  if ((counted_ < active_ || unlimited_) && !idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    Hand(*w, std::move(job));
    lk.unlock();
    w->wake.Unpark();
    return;
  }
  queue_.push_back(std::move(job));
  queue_length_.fetch_add(1, std::memory_order_relaxed);
  // Cleared under the lock, so of a burst of posts only the first notifies the watcher.
  if (watcher_parked_) {
    watcher_parked_ = false;
    lk.unlock();
    watch_cv_.notify_one();
  }
}

void WorkerPool::Unlimit() {
  std::lock_guard<std::mutex> lk(mu_);
  unlimited_ = true;
  StartQueued();
}

bool WorkerPool::Stop(Clock::time_point deadline) {
  Unlimit();
  std::unique_lock<std::mutex> lk(mu_);
  stop_ = true;
  for (Worker* w : idle_) w->wake.Unpark();  // woken without a job: the worker ends
  idle_.clear();
  watch_cv_.notify_all();
  const bool done = done_cv_.wait_until(lk, deadline, [this] { return live_ == 0; });
  lk.unlock();
  // mu_ must be free here, because the watcher needs it to leave its wait.
  watcher_.join();
  for (auto& w : workers_) {
    if (done) w.thread.join();
    else w.thread.detach();
  }
  return done;
}

void WorkerPool::Hand(Worker& w, std::function<void()> job) {
  w.job = std::move(job);
  w.counted = true;
  w.started = Clock::now();
  ++counted_;
}

std::function<void()> WorkerPool::TakeQueued() {
  std::function<void()> job = std::move(queue_.front());
  queue_.pop_front();
  queue_length_.fetch_sub(1, std::memory_order_relaxed);
  return job;
}

// Queued jobs go to idle workers while there is room for them.
void WorkerPool::StartQueued() {
  while (!queue_.empty() && (counted_ < active_ || unlimited_) && !idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    Hand(*w, TakeQueued());
    w->wake.Unpark();
  }
}

void WorkerPool::Loop(Worker& w) {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (!queue_.empty() && (counted_ < active_ || unlimited_)) {
      Hand(w, TakeQueued());
    } else if (stop_) {
      break;
    } else {
      idle_.push_back(&w);
      lk.unlock();
      w.wake.Park();
      if (!w.job) {  // the pool stops
        lk.lock();
        break;
      }
    }
    if (lk.owns_lock()) lk.unlock();
    // Moving the job out and clearing w.job lets the test after Park tell a stop from a new job.
    std::function<void()> job = std::move(w.job);
    w.job = nullptr;
    job();
    // Destroys what the job captured before mu_ is taken again.
    job = nullptr;
    lk.lock();
    // The watcher may already have taken this job off counted_; the flag prevents a second
    // decrement.
    if (w.counted) {
      w.counted = false;
      --counted_;
    }
  }
  --live_;
  done_cv_.notify_all();
}

// While jobs wait: every half of `slow`, handlers running for longer than `slow` stop counting,
// and waiting jobs take the room they leave.
void WorkerPool::Watch() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stop_) {
    if (queue_.empty()) {
      watcher_parked_ = true;
      watch_cv_.wait(lk, [this] { return !watcher_parked_ || stop_; });
      continue;
    }
    // With slow_ at 2 s a pass comes every second while jobs wait, so a handler is dropped from
    // the count between 2 and about 3 s of running.
    watch_cv_.wait_for(lk, slow_ / 2, [this] { return stop_; });
    const Clock::time_point now = Clock::now();
    for (Worker& w : workers_)
      if (w.counted && now - w.started >= slow_) {
        w.counted = false;
        --counted_;
      }
    StartQueued();
  }
}

}  // namespace http

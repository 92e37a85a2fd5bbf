// The handler pool on its own, without sockets: order, the active limit, the slow-handler rule,
// the thread bound and the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "http/worker_pool.h"

namespace {

using namespace std::chrono_literals;
using http::WorkerPool;

// Jobs that wait at the gate until it opens, and what they did. Waits are bounded far beyond any
// normal delay, so a broken rule fails the test instead of hanging it.
class Jobs {
 public:
  // A job that records its start, waits for the gate and records its end.
  std::function<void()> Blocking(int id) {
    return [this, id] {
      std::unique_lock<std::mutex> lk(mu_);
      started_.push_back(id);
      cv_.notify_all();
      cv_.wait(lk, [this] { return open_; });
      ++finished_;
      cv_.notify_all();
    };
  }
  // A job that records its start and ends at once.
  std::function<void()> Quick(int id) {
    return [this, id] {
      std::lock_guard<std::mutex> lk(mu_);
      started_.push_back(id);
      ++finished_;
      cv_.notify_all();
    };
  }
  void Open() {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitStarted(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, 30s, [&] { return started_.size() >= n; });
  }
  bool WaitFinished(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, 30s, [&] { return finished_ >= n; });
  }
  std::vector<int> started() {
    std::lock_guard<std::mutex> lk(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> started_;
  int finished_ = 0;
  bool open_ = false;
};

// Long enough that no job in these tests counts as slow unless the test means it to.
constexpr auto kNeverSlow = std::chrono::hours(1);

// Time for a job that may wrongly start to have started; what is checked is that it did not.
void Settle() { std::this_thread::sleep_for(100ms); }

TEST(WorkerPool, OneAtATimeRunsJobsInTheOrderPosted) {
  Jobs jobs;
  std::atomic<int64_t> queued{0};
  WorkerPool pool(4, 1, kNeverSlow, queued);
  pool.Post(jobs.Blocking(0));  // holds the one place while the others queue up behind it
  ASSERT_TRUE(jobs.WaitStarted(1));
  for (int i = 1; i < 40; ++i) pool.Post(jobs.Quick(i));
  EXPECT_EQ(queued.load(), 39);
  jobs.Open();
  ASSERT_TRUE(jobs.WaitFinished(40));
  std::vector<int> want(40);
  for (int i = 0; i < 40; ++i) want[i] = i;
  EXPECT_EQ(jobs.started(), want);
  EXPECT_EQ(queued.load(), 0);
  EXPECT_TRUE(pool.Stop(std::chrono::steady_clock::now() + 10s));
}

TEST(WorkerPool, NoMoreThanTheActiveLimitRunAtOnce) {
  Jobs jobs;
  std::atomic<int64_t> queued{0};
  WorkerPool pool(4, 2, kNeverSlow, queued);
  for (int i = 0; i < 4; ++i) pool.Post(jobs.Blocking(i));
  ASSERT_TRUE(jobs.WaitStarted(2));
  Settle();
  EXPECT_EQ(jobs.started().size(), 2u) << "idle threads are left idle while the limit is reached";
  EXPECT_EQ(queued.load(), 2);
  jobs.Open();
  ASSERT_TRUE(jobs.WaitFinished(4));
  EXPECT_EQ(queued.load(), 0);
  EXPECT_TRUE(pool.Stop(std::chrono::steady_clock::now() + 10s));
}

// A job running longer than `slow` stops counting: a waiting job takes its place although the
// limit is one, but never more threads than the pool has.
TEST(WorkerPool, SlowJobsStepAsideWithinTheThreadBound) {
  Jobs jobs;
  std::atomic<int64_t> queued{0};
  WorkerPool pool(2, 1, 20ms, queued);
  for (int i = 0; i < 3; ++i) pool.Post(jobs.Blocking(i));
  ASSERT_TRUE(jobs.WaitStarted(2)) << "the second job never started beside the slow first one";
  Settle();
  EXPECT_EQ(jobs.started(), (std::vector<int>{0, 1})) << "both threads are busy: the third job waits";
  EXPECT_EQ(queued.load(), 1);
  jobs.Open();
  ASSERT_TRUE(jobs.WaitFinished(3));
  EXPECT_TRUE(pool.Stop(std::chrono::steady_clock::now() + 10s));
}

// Unlimit (the start of a stop) lets every queued job run as soon as a thread is free.
TEST(WorkerPool, UnlimitRunsQueuedJobsOnFreeThreads) {
  Jobs jobs;
  std::atomic<int64_t> queued{0};
  WorkerPool pool(3, 1, kNeverSlow, queued);
  for (int i = 0; i < 3; ++i) pool.Post(jobs.Blocking(i));
  ASSERT_TRUE(jobs.WaitStarted(1));
  pool.Unlimit();
  EXPECT_TRUE(jobs.WaitStarted(3));
  EXPECT_EQ(queued.load(), 0);
  jobs.Open();
  EXPECT_TRUE(pool.Stop(std::chrono::steady_clock::now() + 10s));
}

// Stop runs what is queued before the threads end, and waits for running jobs until its deadline.
TEST(WorkerPool, StopDrainsTheQueue) {
  Jobs jobs;
  std::atomic<int64_t> queued{0};
  WorkerPool pool(1, 1, kNeverSlow, queued);
  pool.Post(jobs.Blocking(0));
  ASSERT_TRUE(jobs.WaitStarted(1));
  for (int i = 1; i < 5; ++i) pool.Post(jobs.Quick(i));
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    jobs.Open();
  });
  EXPECT_TRUE(pool.Stop(std::chrono::steady_clock::now() + 30s));
  opener.join();
  EXPECT_EQ(jobs.started(), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(queued.load(), 0);
}

TEST(WorkerPool, StopWithNothingPostedEndsAtOnce) {
  std::atomic<int64_t> queued{0};
  WorkerPool pool(3, 2, kNeverSlow, queued);
  EXPECT_TRUE(pool.Stop(std::chrono::steady_clock::now() + 10s));
}

// A job still running at the deadline: Stop says so and leaves its thread to finish; the pool
// must then stay allocated for it.
TEST(WorkerPool, StopPastTheDeadlineLeavesRunningJobs) {
  auto jobs = std::make_shared<Jobs>();
  auto* queued = new std::atomic<int64_t>{0};
  auto* pool = new WorkerPool(1, 1, kNeverSlow, *queued);
  pool->Post([jobs] { jobs->Blocking(0)(); });
  ASSERT_TRUE(jobs->WaitStarted(1));
  EXPECT_FALSE(pool->Stop(std::chrono::steady_clock::now() + 100ms));
  jobs->Open();
  EXPECT_TRUE(jobs->WaitFinished(1));
  // pool and queued are left allocated: the detached thread may still be leaving them.
}

}  // namespace

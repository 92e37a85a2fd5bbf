// The long-work share: units, the queue served in arrival order, refusal beyond it, the optional
// second unit and the figures the metrics page shows.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "util/work_budget.h"

namespace {

using namespace std::chrono_literals;

void AwaitWaiting(const util::WorkBudget& b, int n) {
  while (b.Snapshot().waiting < n) std::this_thread::sleep_for(1ms);
}

TEST(WorkBudget, QueuedJobsAreServedInArrivalOrderAndTheQueueIsBounded) {
  util::WorkBudget budget(1, 3);
  std::optional<util::WorkBudget::Ticket> first(budget.Enter());
  ASSERT_TRUE(*first);

  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> jobs;
  for (int i = 0; i < 3; ++i) {
    jobs.emplace_back([&, i] {
      const auto t = budget.Enter();
      EXPECT_TRUE(t);
      std::lock_guard lk(m);
      order.push_back(i);
    });
    AwaitWaiting(budget, i + 1);  // job i is in line before job i + 1 arrives
  }
  // The queue is full: turned away at once, nothing held.
  EXPECT_FALSE(budget.Enter());
  EXPECT_EQ(budget.Snapshot().refused, 1u);

  first.reset();
  for (auto& j : jobs) j.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));

  const auto s = budget.Snapshot();
  EXPECT_EQ(s.in_use, 0);
  EXPECT_EQ(s.waiting, 0);
  EXPECT_EQ(s.peak_waiting, 3);
  EXPECT_EQ(s.entered, 4u);
  EXPECT_EQ(s.waited, 3u);
  EXPECT_GT(s.wait_seconds, 0.0);
}

TEST(WorkBudget, ASecondUnitOnlyWhileHalfTheShareStaysFreeAndNobodyWaits) {
  util::WorkBudget budget(4, 4);
  std::optional<util::WorkBudget::Ticket> a(budget.Enter());
  EXPECT_TRUE(a->TryGrow());  // 2 of 4 left free
  EXPECT_EQ(a->units(), 2);
  auto b = budget.Enter();
  EXPECT_FALSE(b.TryGrow());  // 1 of 4 would be left: the share is tight
  EXPECT_EQ(b.units(), 1);
  EXPECT_EQ(budget.Snapshot().in_use, 3);
  {
    const auto c = budget.Enter();
    std::thread waiter([&] { const auto d = budget.Enter(); });
    AwaitWaiting(budget, 1);
    a.reset();  // both units come back; the waiter takes one and returns it
    EXPECT_FALSE(b.TryGrow());  // b and c hold half the share
    waiter.join();
  }
  EXPECT_EQ(budget.Snapshot().in_use, 1);  // b's unit
  // Nobody waits and 3 of 4 are free: b may read ahead now.
  EXPECT_TRUE(b.TryGrow());
  EXPECT_FALSE(util::WorkBudget::Ticket().TryGrow());  // an empty ticket never grows
}

TEST(WorkBudget, NoQueueMeansBusyIsAnsweredAtOnce) {
  util::WorkBudget budget(1, 0);
  const auto held = budget.Enter();
  ASSERT_TRUE(held);
  EXPECT_FALSE(budget.Enter());
  // A wider share lets the next one in without reconfiguring anything else.
  budget.Configure(2, 0);
  EXPECT_TRUE(budget.Enter());
}

}  // namespace

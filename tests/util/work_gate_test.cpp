// The bound on costly jobs run at once: slots, the waiting queue and the longest wait.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "util/work_gate.h"

namespace {

using Entry = util::WorkGate::Entry;
using namespace std::chrono_literals;

// Waits (without a deadline) until the gate shows n waiters.
void AwaitWaiting(const util::WorkGate& gate, int n) {
  while (gate.Snapshot().waiting < n) std::this_thread::sleep_for(1ms);
}

TEST(WorkGate, SlotsThenQueueThenRefusal) {
  util::WorkGate gate(2, 1, 60s);
  ASSERT_EQ(gate.Enter(), Entry::Granted);
  ASSERT_EQ(gate.Enter(), Entry::Granted);

  // The third caller waits in the one queue place; the fourth finds the queue full.
  std::atomic<int> third{-1};
  std::thread waiter([&] {
    third = static_cast<int>(gate.Enter());
    gate.Leave();
  });
  AwaitWaiting(gate, 1);
  EXPECT_EQ(gate.Enter(), Entry::QueueFull);
  EXPECT_EQ(third.load(), -1);

  gate.Leave();  // frees a slot: the waiter gets it
  waiter.join();
  EXPECT_EQ(third.load(), static_cast<int>(Entry::Granted));
  gate.Leave();

  const auto s = gate.Snapshot();
  EXPECT_EQ(s.running, 0);
  EXPECT_EQ(s.waiting, 0);
  EXPECT_EQ(s.peak_running, 2);
  EXPECT_EQ(s.refused, 1);
}

TEST(WorkGate, WaitPastTheBoundIsRefusedAndLeavesNoTrace) {
  util::WorkGate gate(1, 4, 30ms);
  ASSERT_EQ(gate.Enter(), Entry::Granted);
  EXPECT_EQ(gate.Enter(), Entry::TimedOut);
  EXPECT_EQ(gate.Snapshot().waiting, 0);
  gate.Leave();
  EXPECT_EQ(gate.Enter(), Entry::Granted);  // the refused wait took no slot
  gate.Leave();
  EXPECT_EQ(gate.Snapshot().refused, 1);
}

TEST(WorkGate, ManyCallersNeverRunMoreThanTheSlots) {
  for (const int slots : {1, 3}) {
    SCOPED_TRACE(slots);
    util::WorkGate gate(slots, 1000, 60s);
    std::atomic<int> inside{0}, most{0}, done{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 32; ++i)
      callers.emplace_back([&] {
        if (gate.Enter() != Entry::Granted) return;
        const util::WorkGate::Slot slot(&gate);
        const int now = ++inside;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(1ms);
        --inside;
        ++done;
      });
    for (auto& t : callers) t.join();
    EXPECT_EQ(done.load(), 32);
    EXPECT_LE(most.load(), slots);
    EXPECT_LE(gate.Snapshot().peak_running, slots);
  }
}

TEST(WorkGate, WaitingEntryIsNeverRefused) {
  util::WorkGate gate(1, 0, 1ms);
  ASSERT_EQ(gate.Enter(), Entry::Granted);
  std::atomic<bool> got{false};
  std::thread t([&] {
    gate.EnterWaiting();
    got = true;
    gate.Leave();
  });
  AwaitWaiting(gate, 1);
  EXPECT_FALSE(got.load());
  gate.Leave();
  t.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(gate.Snapshot().refused, 0);
}

// The cores counted are those the thread may run on (as under taskset), not the machine's.
TEST(WorkGate, CoresAreThoseOfTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> usable;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &all)) usable.push_back(i);
  ASSERT_FALSE(usable.empty());
  struct Case {
    size_t cpus;
    int cores, less_one;
  };
  std::vector<Case> cases = {{1, 1, 1}, {usable.size(), static_cast<int>(usable.size()),
                                         std::max(1, static_cast<int>(usable.size()) - 1)}};
  if (usable.size() >= 2) cases.push_back({2, 2, 1});
  if (usable.size() >= 3) cases.push_back({3, 3, 2});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cpus);
    int cores = 0, less_one = 0;
    std::thread([&] {  // a thread of its own, so the test's own mask stays as it was
      cpu_set_t set;
      CPU_ZERO(&set);
      for (size_t i = 0; i < c.cpus; ++i) CPU_SET(usable[i], &set);
      if (sched_setaffinity(0, sizeof set, &set) != 0) return;
      cores = util::UsableCores();
      less_one = util::CoresLessOne();
    }).join();
    EXPECT_EQ(cores, c.cores);
    EXPECT_EQ(less_one, c.less_one);
  }
}

}  // namespace

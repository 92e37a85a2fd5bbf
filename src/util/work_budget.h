#pragma once
// A share of a scarce resource (pooled MySQL connections) kept for long jobs, so that they never
// take all of it. A job holds one unit while it runs; when none is free it waits in a queue served
// strictly in arrival order, and a job that finds the queue at its bound is turned away at once
// (its caller answers "busy, retry later" before doing anything). A job that can go faster with a
// second unit asks for one only as an extra: granted when the share has room to spare and nobody
// waits, never waited for.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace util {

class WorkBudget {
 public:
  // units < 1 is taken as 1; queue_length < 0 as 0.
  WorkBudget(int units, int queue_length);
  WorkBudget(const WorkBudget&) = delete;
  WorkBudget& operator=(const WorkBudget&) = delete;

  // Changes the bounds; meant for start-up and tests (waiting jobs see the new share at once).
  void Configure(int units, int queue_length);

  // Units held by one job; all of them are given back when it is destroyed. Move-only.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept : budget_(o.budget_), units_(o.units_) { o.budget_ = nullptr; o.units_ = 0; }
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    ~Ticket();
    // False when the job was turned away (queue full).
    explicit operator bool() const { return units_ > 0; }
    int units() const { return units_; }
    // Takes one more unit when at least half of the share stays free after it and no job waits.
    bool TryGrow();

   private:
    friend class WorkBudget;
    Ticket(WorkBudget* b, int units) : budget_(b), units_(units) {}
    WorkBudget* budget_ = nullptr;
    int units_ = 0;
  };

  // One unit, waiting in arrival order as long as it takes; an empty ticket when the queue is full.
  Ticket Enter();

  struct Stats {
    int units = 0, queue_length = 0;
    int in_use = 0;            // units held now
    int waiting = 0;           // jobs in the queue now
    int peak_waiting = 0;      // longest queue seen
    uint64_t entered = 0;      // jobs granted a unit, ever
    uint64_t waited = 0;       // of those, the ones that queued first
    uint64_t refused = 0;      // jobs turned away because the queue was full
    double wait_seconds = 0;   // time spent queueing, summed over every job
  };
  Stats Snapshot() const;

 private:
  void Give(int units);

  mutable std::mutex m_;
  std::condition_variable changed_;
  int units_;
  int queue_length_;
  int in_use_ = 0;
  uint64_t next_number_ = 0;  // number drawn by the next job that queues
  uint64_t serving_ = 0;      // the queued job whose turn it is
  Stats counts_;
};

}  // namespace util

#pragma once
// A bound on how many costly jobs (password hashes) run at once. A caller that finds every slot
// taken waits in a queue of bounded length for at most a bounded time; beyond either bound it is
// turned away at once, so that a flood costs neither memory nor every worker of the server.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace util {

class WorkGate {
 public:
  enum class Entry { Granted, QueueFull, TimedOut };

  // slots < 1 is taken as 1.
  WorkGate(int slots, int queue_length, std::chrono::milliseconds max_wait);
  WorkGate(const WorkGate&) = delete;
  WorkGate& operator=(const WorkGate&) = delete;

  // Changes the bounds (and starts the peak count anew); meant for start-up and tests.
  void Configure(int slots, int queue_length, std::chrono::milliseconds max_wait);

  // Takes a slot, waiting within the bounds. Granted entries must be paired with Leave().
  Entry Enter();
  // Takes a slot, waiting as long as it takes (for work that may not be refused).
  void EnterWaiting();
  void Leave();

  struct Stats {
    int slots = 0, queue_length = 0;
    int running = 0, waiting = 0;
    int peak_running = 0;
    int64_t refused = 0;  // QueueFull and TimedOut answers so far
  };
  Stats Snapshot() const;

  // A granted slot, left when destroyed.
  class Slot {
   public:
    explicit Slot(WorkGate* gate = nullptr) : gate_(gate) {}
    Slot(Slot&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (gate_) gate_->Leave();
    }

   private:
    WorkGate* gate_;
  };

 private:
  void TakeLocked();

  mutable std::mutex m_;
  std::condition_variable freed_;
  int slots_;
  int queue_length_;
  std::chrono::milliseconds max_wait_;
  int running_ = 0;
  int waiting_ = 0;
  int peak_running_ = 0;
  int64_t refused_ = 0;
};

// The cores this process may run on: those of its CPU affinity mask (taskset, a container's
// cpuset), not every core of the machine; at least 1.
int UsableCores();
// The usable cores less one, at least 1: what a CPU-bound job may use and leave a core to the rest.
int CoresLessOne();

}  // namespace util

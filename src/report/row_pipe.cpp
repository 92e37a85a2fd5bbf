#include "report/row_pipe.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace report {
namespace {

struct Batch {
  std::vector<ReportRow> rows;  // slots reused from batch to batch (their strings keep capacity)
  std::size_t count = 0;
};

class Pipe {
 public:
  // Reader side: the next empty batch, or null when the writer has gone.
  Batch* TakeEmpty() {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] { return cancelled_ || queued_.size() < kPipeBatches; });
    if (cancelled_) return nullptr;
    if (free_.empty()) {
      owned_.emplace_back();
      owned_.back().rows.resize(kPipeBatchRows);
      return &owned_.back();
    }
    Batch* b = free_.back();
    free_.pop_back();
    return b;
  }

  void Push(Batch* batch) {
    {
      std::lock_guard lock(mutex_);
      queued_.push_back(batch);
    }
    ready_.notify_one();
  }

  void Close(bool result) {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      result_ = result;
    }
    ready_.notify_one();
  }

  // Writer side: the next full batch, or null when the reader has finished and all are taken.
  Batch* TakeFull() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return done_ || !queued_.empty(); });
    if (queued_.empty()) return nullptr;
    Batch* b = queued_.front();
    queued_.pop_front();
    return b;
  }

  void GiveBack(Batch* batch) {
    {
      std::lock_guard lock(mutex_);
      batch->count = 0;
      free_.push_back(batch);
    }
    space_.notify_one();
  }

  void Cancel() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    space_.notify_all();
  }

  bool result() {
    std::lock_guard lock(mutex_);
    return result_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable space_;  // a batch slot came free, or the writer left
  std::condition_variable ready_;  // a full batch is queued, or the reader finished
  std::deque<Batch> owned_;        // every batch ever made (at most kPipeBatches + 2)
  std::vector<Batch*> free_;
  std::deque<Batch*> queued_;
  bool done_ = false;
  bool result_ = false;
  bool cancelled_ = false;
};

}  // namespace

bool PipeRows(const std::function<bool(const RowSink& sink)>& read,
              const std::function<void(const ReportRow& row)>& write) {
  Pipe pipe;
  std::thread reader([&] {
    Batch* batch = nullptr;
    bool stopped = false;
    const RowSink sink = [&](const ReportRow& row) {
      if (stopped) return false;
      if (!batch && !(batch = pipe.TakeEmpty())) {
        stopped = true;
        return false;
      }
      batch->rows[batch->count++] = row;
      if (batch->count == kPipeBatchRows) {
        pipe.Push(batch);
        batch = nullptr;
      }
      return true;
    };
    bool result = false;
    try {
      result = read(sink);
    } catch (...) {
      result = false;  // a reader that throws counts as a failed read
    }
    if (batch && batch->count > 0) pipe.Push(batch);
    pipe.Close(result);
  });

  try {
    while (Batch* batch = pipe.TakeFull()) {
      for (std::size_t i = 0; i < batch->count; ++i) write(batch->rows[i]);
      pipe.GiveBack(batch);
    }
  } catch (...) {
    pipe.Cancel();
    // Drain what the reader still queues so it can finish.
    while (Batch* batch = pipe.TakeFull()) pipe.GiveBack(batch);
    reader.join();
    throw;
  }
  reader.join();
  return pipe.result();
}

}  // namespace report

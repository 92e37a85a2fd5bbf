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
  bool series_end = false;  // the last batch of a series (PipeSeries), perhaps without rows
  bool series_ok = true;    // with series_end: whether the series was read in full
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
      batch->series_end = false;
      batch->series_ok = true;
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

bool PipeSeries(std::size_t count, const SeriesReader& read,
                const std::function<void(const ReportRow& row)>& write, std::size_t reader_count) {
  constexpr std::size_t kMaxReaders = 2;
  const std::size_t n_readers = reader_count < 2 ? 1 : kMaxReaders;
  Pipe pipes[kMaxReaders];
  std::vector<std::thread> readers;
  for (std::size_t r = 0; r < n_readers && r < count; ++r) {
    readers.emplace_back([&, r] {
      Pipe& pipe = pipes[r];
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
      for (std::size_t i = r; i < count && !stopped; i += n_readers) {
        bool ok = false;
        try {
          ok = read(i, sink);
        } catch (...) {
          ok = false;  // a reader that throws counts as a failed read
        }
        if (stopped || (!batch && !(batch = pipe.TakeEmpty()))) break;
        batch->series_end = true;
        batch->series_ok = ok;
        pipe.Push(batch);
        batch = nullptr;
        if (!ok) break;
      }
      pipe.Close(true);
    });
  }

  // Stops the readers that are still ahead and waits for them.
  auto finish = [&] {
    for (std::size_t r = 0; r < n_readers; ++r) pipes[r].Cancel();
    for (std::size_t r = 0; r < readers.size(); ++r)
      while (Batch* batch = pipes[r].TakeFull()) pipes[r].GiveBack(batch);
    for (auto& t : readers) t.join();
  };

  bool result = true;
  try {
    for (std::size_t i = 0; i < count && result; ++i) {
      Pipe& pipe = pipes[i % n_readers];
      for (;;) {
        Batch* batch = pipe.TakeFull();
        if (!batch) {  // the reader ended without finishing the series
          result = false;
          break;
        }
        for (std::size_t k = 0; k < batch->count; ++k) write(batch->rows[k]);
        const bool end = batch->series_end;
        const bool ok = batch->series_ok;
        pipe.GiveBack(batch);
        if (end) {
          result = ok;
          break;
        }
      }
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return result;
}

}  // namespace report

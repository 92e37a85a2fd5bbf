// Series passed from two reading threads to the writer: order, bounded lead of the readers, failed
// reads and a writer that gives up.
#include "report/row_pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace report {
namespace {

// Row k of series s.
ReportRow RowOf(int s, int k) {
  return ReportRow{s, "SN" + std::to_string(s), k * 0.5f, 1.0f, "t" + std::to_string(k)};
}

TEST(RowPipeTest, EverySeriesArrivesWholeAndInOrderOnTheCallingThread) {
  const int batch = static_cast<int>(kPipeBatchRows);
  // Series sizes around the batch size, empty ones, and one longer than a queue holds.
  const std::vector<int> sizes = {0,         1, batch - 1, batch, batch + 1, 0, 0, 3,
                                  static_cast<int>(kPipeBatches) * batch * 2 + 7, 5};
  const auto caller = std::this_thread::get_id();
  // Two readers, and one (a tight share of connections).
  for (const std::size_t readers : {std::size_t{2}, std::size_t{1}}) {
    SCOPED_TRACE(readers);
    std::mutex mu;
    std::set<std::thread::id> reader_threads;
    std::vector<std::pair<int, int>> seen;
    bool on_caller = true;
    const bool ok = PipeSeries(
        sizes.size(),
        [&](std::size_t s, const RowSink& sink) {
          {
            std::lock_guard lk(mu);
            reader_threads.insert(std::this_thread::get_id());
          }
          for (int k = 0; k < sizes[s]; ++k)
            if (!sink(RowOf(static_cast<int>(s), k))) return false;
          return true;
        },
        [&](const ReportRow& row) {
          seen.emplace_back(row.T_id, static_cast<int>(row.T_t * 2));
          EXPECT_EQ(row.T_sn, "SN" + std::to_string(row.T_id));
          on_caller = on_caller && std::this_thread::get_id() == caller;
        },
        readers);
    EXPECT_TRUE(ok);
    std::vector<std::pair<int, int>> want;
    for (int s = 0; s < static_cast<int>(sizes.size()); ++s)
      for (int k = 0; k < sizes[s]; ++k) want.emplace_back(s, k);
    EXPECT_EQ(seen, want);
    EXPECT_TRUE(on_caller);
    EXPECT_EQ(reader_threads.size(), readers);
    EXPECT_EQ(reader_threads.count(caller), 0u);
  }

  // No series at all, and a single one.
  EXPECT_TRUE(PipeSeries(0, [](std::size_t, const RowSink&) { return false; }, [](const ReportRow&) {}));
  int one = 0;
  EXPECT_TRUE(PipeSeries(
      1, [](std::size_t, const RowSink& sink) { return sink(RowOf(0, 0)) && sink(RowOf(0, 1)); },
      [&](const ReportRow&) { ++one; }));
  EXPECT_EQ(one, 2);
}

TEST(RowPipeTest, TheReadersRunAheadByTheirQueuesAtMost) {
  // Whatever the timing, rows read but not yet written stay within each reader's queue, the batch
  // it fills and the batch being written.
  const long bound = static_cast<long>((2 * kPipeBatches + 3) * kPipeBatchRows);
  std::atomic<long> read{0};
  long written = 0, lead = 0;
  PipeSeries(
      4,
      [&](std::size_t s, const RowSink& sink) {
        for (int k = 0; k < 30000; ++k) {
          read.fetch_add(1);
          if (!sink(RowOf(static_cast<int>(s), k))) return false;
        }
        return true;
      },
      [&](const ReportRow&) {
        ++written;
        lead = std::max(lead, read.load() - written);
        if (written % 1000 == 0) std::this_thread::yield();  // let the readers get ahead
      });
  EXPECT_EQ(written, 4 * 30000);
  EXPECT_LE(lead, bound);
}

TEST(RowPipeTest, AFailedSeriesEndsTheRowsThere) {
  // Series 1 fails after 300 rows: series 0 is written whole, nothing of series 2 and later.
  for (const bool by_throwing : {false, true}) {
    SCOPED_TRACE(by_throwing);
    std::vector<int> series_written;
    const bool ok = PipeSeries(
        5,
        [&](std::size_t s, const RowSink& sink) {
          const int n = s == 1 ? 300 : 1000;
          for (int k = 0; k < n; ++k)
            if (!sink(RowOf(static_cast<int>(s), k))) return true;
          if (s == 1 && by_throwing) throw std::runtime_error("read");
          return s != 1;
        },
        [&](const ReportRow& row) {
          if (series_written.size() <= static_cast<size_t>(row.T_id)) series_written.resize(row.T_id + 1);
          ++series_written[row.T_id];
        });
    EXPECT_FALSE(ok);
    ASSERT_GE(series_written.size(), 1u);
    EXPECT_EQ(series_written[0], 1000);
    EXPECT_LE(series_written.size(), 2u);
  }
}

TEST(RowPipeTest, AWriterThatThrowsStopsTheReaders) {
  std::atomic<int> offered{0};
  std::atomic<int> told_to_stop{0};
  EXPECT_THROW(PipeSeries(
                   2,
                   [&](std::size_t s, const RowSink& sink) {
                     for (int k = 0; k < 1000000; ++k) {
                       ++offered;
                       if (!sink(RowOf(static_cast<int>(s), k))) {
                         ++told_to_stop;
                         return true;
                       }
                     }
                     return true;
                   },
                   [](const ReportRow& row) {
                     if (row.T_t >= 5.0f) throw std::runtime_error("disk gone");
                   }),
               std::runtime_error);
  EXPECT_EQ(told_to_stop.load(), 2);
  EXPECT_LT(offered.load(), 2000000);
}

}  // namespace
}  // namespace report

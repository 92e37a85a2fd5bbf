// Rows passed from a reading thread to the writer: order, bounded lead of the reader, failed
// reads and a writer that gives up.
#include "report/row_pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

namespace report {
namespace {

ReportRow RowNumber(int i) {
  return ReportRow{i, "SN" + std::to_string(i), i * 0.5f, 1.0f, "t" + std::to_string(i)};
}

TEST(RowPipeTest, EveryRowArrivesInOrderOnTheCallingThread) {
  const std::size_t batch = kPipeBatchRows;
  const int counts[] = {0, 1, static_cast<int>(batch) - 1, static_cast<int>(batch),
                        static_cast<int>(batch) + 1, static_cast<int>(batch * kPipeBatches * 3) + 7};
  for (const int count : counts) {
    SCOPED_TRACE(count);
    const auto caller = std::this_thread::get_id();
    std::thread::id reader_thread;
    int seen = 0;
    bool in_order = true, on_caller = true;
    const bool ok = PipeRows(
        [&](const RowSink& sink) {
          reader_thread = std::this_thread::get_id();
          for (int i = 0; i < count; ++i)
            if (!sink(RowNumber(i))) return false;
          return true;
        },
        [&](const ReportRow& row) {
          const ReportRow want = RowNumber(seen++);
          in_order = in_order && row.T_id == want.T_id && row.T_sn == want.T_sn &&
                     row.T_t == want.T_t && row.T_time == want.T_time;
          on_caller = on_caller && std::this_thread::get_id() == caller;
        });
    EXPECT_TRUE(ok);
    EXPECT_EQ(seen, count);
    EXPECT_TRUE(in_order);
    EXPECT_TRUE(on_caller);
    EXPECT_NE(reader_thread, caller);
  }
}

TEST(RowPipeTest, TheReaderRunsAheadByAFewBatchesAtMost) {
  // Whatever the timing, rows read but not yet written stay within the queue, the batch being
  // filled and the batch being written.
  const long bound = static_cast<long>((kPipeBatches + 2) * kPipeBatchRows);
  std::atomic<long> read{0};
  long written = 0, lead = 0;
  PipeRows(
      [&](const RowSink& sink) {
        for (int i = 0; i < 20000; ++i) {
          read.fetch_add(1);
          sink(RowNumber(i));
        }
        return true;
      },
      [&](const ReportRow&) {
        ++written;
        lead = std::max(lead, read.load() - written);
        if (written % 1000 == 0) std::this_thread::yield();  // let the reader get ahead
      });
  EXPECT_EQ(written, 20000);
  EXPECT_LE(lead, bound);
}

TEST(RowPipeTest, AFailedReadIsReportedAfterTheRowsBeforeIt) {
  int written = 0;
  const bool ok = PipeRows(
      [](const RowSink& sink) {
        for (int i = 0; i < 1000; ++i) sink(RowNumber(i));
        return false;  // a statement failed after 1000 rows
      },
      [&](const ReportRow&) { ++written; });
  EXPECT_FALSE(ok);
  EXPECT_EQ(written, 1000);

  EXPECT_FALSE(PipeRows([](const RowSink&) -> bool { throw std::runtime_error("read"); },
                        [](const ReportRow&) {}));
}

TEST(RowPipeTest, AWriterThatThrowsStopsTheReader) {
  std::atomic<int> offered{0};
  std::atomic<bool> told_to_stop{false};
  EXPECT_THROW(PipeRows(
                   [&](const RowSink& sink) {
                     for (int i = 0; i < 1000000; ++i) {
                       ++offered;
                       if (!sink(RowNumber(i))) {
                         told_to_stop = true;
                         return true;
                       }
                     }
                     return true;
                   },
                   [](const ReportRow& row) {
                     if (row.T_id == 10) throw std::runtime_error("disk gone");
                   }),
               std::runtime_error);
  EXPECT_TRUE(told_to_stop.load());
  EXPECT_LT(offered.load(), 1000000);
}

}  // namespace
}  // namespace report

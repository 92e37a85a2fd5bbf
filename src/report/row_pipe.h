#pragma once
// Reading and writing of an export side by side: the rows are read on a second thread and reach
// the writer on the calling thread through a small bounded queue of row batches, so an export
// takes about as long as the slower of the two, and memory holds a few batches at most whatever
// the row count.
#include <cstddef>
#include <functional>

#include "report/report_row.h"

namespace report {

// Hands one row to the consumer side; returns false when the reader should stop early.
using RowSink = std::function<bool(const ReportRow& row)>;

// Rows per batch and batches in the queue (the reader blocks while the queue is full).
inline constexpr std::size_t kPipeBatchRows = 256;
inline constexpr std::size_t kPipeBatches = 4;

// Runs `read(sink)` on a second thread and calls `write(row)` on this thread for every row the
// reader passes to the sink, in the same order. Returns what `read` returned, once both are done.
// When `write` throws, the reader is told to stop (its sink returns false), the thread is joined
// and the exception goes on to the caller.
bool PipeRows(const std::function<bool(const RowSink& sink)>& read,
              const std::function<void(const ReportRow& row)>& write);

}  // namespace report

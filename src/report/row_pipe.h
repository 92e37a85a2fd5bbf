#pragma once
// Reading and writing of an export side by side: the rows are read on other threads and reach
// the writer on the calling thread through small bounded queues of row batches, so an export
// takes about as long as the slower of the two, and memory holds a few batches at most whatever
// the row count.
#include <cstddef>
#include <functional>

#include "report/report_row.h"

namespace report {

// Hands one row to the consumer side; returns false when the reader should stop early.
using RowSink = std::function<bool(const ReportRow& row)>;

// Rows per batch and batches in a queue (a reader blocks while its queue is full).
inline constexpr std::size_t kPipeBatchRows = 256;
inline constexpr std::size_t kPipeBatches = 128;

// Reads `count` series on `readers` threads (1 or 2, anything else taken as the nearer; series i on
// reader i % readers, each reader taking its series in turn) and calls `write(row)` on this thread
// for every row, series by series in order. With two readers, while one series is written the
// statement of the next is already running on the other. Each
// reader runs ahead of the writer by its queue at most. False when a series' read failed (the
// rows of the series before it are written, none after it); a throwing `write` stops both readers
// and the exception goes on to the caller.
using SeriesReader = std::function<bool(std::size_t series, const RowSink& sink)>;
bool PipeSeries(std::size_t count, const SeriesReader& read,
                const std::function<void(const ReportRow& row)>& write, std::size_t readers = 2);

}  // namespace report

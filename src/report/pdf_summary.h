#pragma once
// Summary pages of the PDF report, drawn before the table pages: the task's name, the task
// figures (readings, extremes, mean, MKT, spread, hot and cold spot), a table with one row per
// series, then one page with the temperature chart (every series in a colour of its own, a legend
// with the serial numbers, time ticks, limit lines for T_min / T_max when given) and the
// humidity chart. Everything is drawn as vectors with the report's fonts.
#include <cstdint>
#include <string>
#include <vector>

#include "report/pdf_export.h"
#include "report/summary.h"

namespace report {

// Draws the summary pages on `pdf`, between its Begin and its first Add.
void DrawSummaryPages(PdfReport& pdf, const Summary& summary);

// Time-axis ticks for [from, to] (seconds on the curves' time line): a round step (minutes,
// hours, days) giving at most `max_ticks` ticks, each at a multiple of the step.
std::vector<int64_t> TimeTicks(int64_t from, int64_t to, int max_ticks);
// Value-axis ticks covering [lo, hi] at a step of 1, 2 or 5 times a power of ten.
std::vector<double> ValueTicks(double lo, double hi, int max_ticks);

// A curve thinned for a plot `buckets` units wide: per bucket of the time range its first, lowest,
// highest and last point, in time order, so the drawn line keeps every peak.
std::vector<std::pair<int64_t, float>> Thin(const std::vector<std::pair<int64_t, float>>& points, int64_t from,
                                            int64_t to, int buckets);

}  // namespace report

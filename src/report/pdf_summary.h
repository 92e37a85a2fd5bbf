#pragma once
// Summary pages of the PDF report, drawn before the table pages. The first pages open with the
// study's identity (task, id, owner, study type, class and extraction window, period covered, the
// moment of making with the UTC offset, the exporting account), then the probes table, the
// criteria table "判定项 | 要求 | 实测 | 结论" with the verdict, each series' sources (filled,
// entered, edited) and gaps, the task figures and the series table as the figure catalogue lists
// them for the reports (task/figures.h), and the event test when asked; tables continue over
// pages under a repeated header row, a table wider than the page is split into parts that repeat
// SN and 编号, and long cells wrap. The text pages end with the signature block when the summary
// has one: "签署", a table 含义 | 签署人 | 账户 | 时间 | 说明 (a void signature struck through,
// "作废: <reason>" in 说明), "记录摘要: <digest>" and "本报告数据与签署记录一致" or "...不一致"; "未签署"
// instead of the table and that line without signatures. Then one page with the temperature chart (every series in a
// colour of its own, a legend with the serial numbers, time ticks, limit lines for T_min / T_max
// when given) and the humidity chart. Everything is drawn as vectors with the report's fonts.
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

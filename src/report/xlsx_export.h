#pragma once
// The task data workbook: one sheet "Sheet1" with the header row
//   A1 "编号" | B1 "SN" | C1 "温度℃" | D1 "湿度%" | E1 "记录时间"
// column widths A 7, B 20, C 10, D 10, E 22 (character-width units, written as given), and one
// row per reading from row 2 on, in the order the rows are added:
//   A `T_id` as a number cell; B `T_sn`, C FormatTenth(`T_t`), D FormatTenth(`T_rh`) and
//   E `T_time` as text cells.
// No other formatting. The workbook is written in libxlsxwriter's constant-memory mode: each row
// goes to a temporary file as soon as the next one starts, so memory does not grow with the row
// count (text cells are therefore inline strings, not shared strings).
//
// Use from a handler:
//   report::XlsxReport xlsx;
//   if (auto r = xlsx.Begin(path); !r.ok) { ... }
//   for each row read: xlsx.Add(row);
//   auto r = xlsx.Finish();      // writes the file at `path`
//
// With a summary (T_summary=1, XlsxSheet::kWithSource) the data sheet also says where each reading
// came from: F1 "来源" (width 8) and, on a row that was not extracted, F "补充" (filled), "录入"
// (entered) or "修改" (edited) and a light fill on its cells A to F. The values, cell kinds and
// widths of A to E are the same in both forms; an extracted row has no F cell. The corrected
// form (kWithCorrected) adds G and H, the corrected readings, on every row.
//
// Any failure (Begin or Finish) is the export's failed save: the handler prints `error` as one
// line and the export ends with the store failure 203 "oss!", since there is no file to upload.
//
// Not thread-safe; one object per export. Concurrent exports with distinct objects are fine.
#include <cstdint>
#include <memory>
#include <string>

#include "report/report_row.h"

namespace report {
struct Summary;
}

struct lxw_workbook;
struct lxw_worksheet;
struct lxw_format;

namespace report {

// The form of the data sheet (see above).
// kWithCorrected: kWithSource, then "修正温度℃" (G) and "修正湿度%" (H) on every row, the readings
// with the calibration corrections applied, as text with one decimal like C and D.
enum class XlsxSheet { kPlain, kWithSource, kWithCorrected };

// The source column's text of a reading: "" extracted, "补充" filled, "录入" entered, "修改" edited.
const char* OriginNote(task::Origin origin);

// Outcome of a workbook step. On failure `error` holds the writer's message (one line, for the
// program's output) and, once the object is finished or gone, no file is left at the path.
struct XlsxResult {
  bool ok = true;
  std::string error;
  std::uint64_t rows = 0;  // data rows written (header excluded); valid after Finish
};

// Most data rows one sheet can hold (the sheet has 1 048 576 rows, one is the header).
inline constexpr std::uint64_t kXlsxMaxDataRows = 1048575;

// The summary sheet that XlsxReport::AddSummary writes, laid out from the summary without the
// workbook: the tables' cells and column widths and the chart data (every distinct reading time of
// the temperature curves, each curve's reading then as the sheet holds it). Making one touches no
// workbook, so it can be made on another thread while the data sheet is being written; it keeps
// nothing of the summary it was made from.
class XlsxSummarySheet {
 public:
  explicit XlsxSummarySheet(const Summary& summary);
  ~XlsxSummarySheet();
  XlsxSummarySheet(XlsxSummarySheet&&) noexcept;
  XlsxSummarySheet& operator=(XlsxSummarySheet&&) noexcept;

  struct Layout;  // the writer's own

 private:
  friend class XlsxReport;
  std::unique_ptr<Layout> layout_;
};

class XlsxReport {
 public:
  XlsxReport() = default;
  ~XlsxReport();  // an unfinished workbook is dropped and its file removed
  XlsxReport(const XlsxReport&) = delete;
  XlsxReport& operator=(const XlsxReport&) = delete;

  // Starts the workbook that Finish writes to `path` (relative to the working directory or
  // absolute), writes the header row and the column widths. The file is created at once (empty)
  // to reserve the name: Begin fails when the directory is missing or a file of that name
  // exists, which is never overwritten. `tmpdir` is where the row data is kept until Finish
  // ("" = the system's temporary directory). Also fails when the writer cannot set up (memory,
  // temporary file). Call once.
  XlsxResult Begin(const std::string& path, const std::string& tmpdir = "", XlsxSheet form = XlsxSheet::kPlain);

  // Appends one data row below the previous one. A failure (the sheet is full, the temporary
  // file cannot be written) is remembered and reported by Finish; later rows are ignored.
  void Add(const ReportRow& row);

  // Data rows added so far (what the export prints before saving).
  std::uint64_t Rows() const { return rows_; }

  // Adds the second sheet "统计" after the data rows: the series statistics (one row per series;
  // the task figures below, the hot and cold spot flattened into their SN, member number, value
  // and time) under Chinese headers with their units ("平均温度 (℃)"), numbers as number cells
  // rounded in decimal to the digits the PDF summary prints and formatted with as many ("0.0",
  // "0.00"), columns wide enough for their headers and time texts; and a native line chart of the
  // temperature curves, whose data (time texts and one column per series) stands to the right of
  // the tables; below the tables the signature block when the summary has one (the PDF's texts,
  // a void signature's row in struck-out font). Call at most once, after the last Add; a failure is reported by Finish.
  void AddSummary(const Summary& summary);
  // The same from a sheet laid out beforehand (XlsxSummarySheet, perhaps on another thread).
  void AddSummary(const XlsxSummarySheet& sheet);

  // Assembles and saves the file. Fails when an earlier step failed or the file cannot be
  // written (disk full); the file is then removed. Call once, after Begin.
  XlsxResult Finish();

 private:
  XlsxResult Fail(std::string error);

  lxw_workbook* workbook_ = nullptr;  // owned until Finish/destructor
  lxw_worksheet* sheet_ = nullptr;    // owned by workbook_
  lxw_format* marked_ = nullptr;      // the fill of rows not extracted; owned by workbook_
  XlsxSheet form_ = XlsxSheet::kPlain;
  std::string path_;
  std::string error_;  // first failure of Add
  std::uint64_t rows_ = 0;
};

// Writes the whole workbook from `rows` (pulled until it returns false) to `path`.
XlsxResult WriteXlsxReport(const std::string& path, const RowSource& rows,
                           const std::string& tmpdir = "", XlsxSheet form = XlsxSheet::kPlain);

}  // namespace report

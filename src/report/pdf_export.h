#pragma once
// The task data PDF report: A4 portrait pages (595.28 x 841.89 points), top and bottom margins
// of 20. The first page carries the task name as a 24-point title centred on x 297 with its
// baseline at y 40, a dashed line (width 2, 5-point dashes) from (10, 60) to (585, 60), the
// caption "提前数据时间段[" + range + "]" in a 550 x 40 box at (22, 80) and the header row at y 120;
// data rows are 20 points high from y 140 on: 34 rows on the first page and 40 (tops 20 to 800)
// on every later page. Columns (x, width): 编号 (22, 80), SN (92, 150), 温度℃ (242, 100),
// 湿度% (342, 100), 记录时间 (442, 130); a row shows `T_id` as a decimal integer, `T_sn`,
// " " + FormatTenth(`T_t`) + " ", " " + FormatTenth(`T_rh`) + " " and `T_time`.
//
// Fonts come from two TrueType files (see pdf_font.h) and are embedded as subsets. The document
// streams to the output file page by page, so memory does not grow with the row count.
//
// Failure points, in the order they are met, and the reply code each one stands for:
//   Begin: the title font file cannot be loaded ............................ kTitleFontLoad  204
//   Begin: the title font cannot be used at 24 points ...................... kTitleFontSize  205
//   Begin: the table font file cannot be loaded ............................ kTableFontLoad  206
//   Begin: the table font cannot be used at 12 or at 10 points ............. kTableFontSize  207
//   Begin: the output file cannot be created (missing directory, or a file of
//          that name exists: it is never overwritten) ...................... kWrite          207
//   Finish: writing or closing the file fails (disk full, I/O error) ........ kWrite          207
// Both fonts are checked before the output file is opened, so a font failure leaves no file.
// After any failure no file is left at the path. Drawing errors inside the document are ignored.
//
// Use from a handler:
//   report::PdfReport pdf;
//   if (auto r = pdf.Begin(path, {task.T_name, time_start, time_end}); !r.ok())
//     reply r.code() with r.error;
//   for each row read: pdf.Add(row);
//   if (auto r = pdf.Finish(); !r.ok()) reply r.code() with r.error;
//   upload path, then remove the file.
//
// Not thread-safe; one object per export. Concurrent exports with distinct objects are fine.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "report/pdf_cell.h"
#include "report/pdf_font.h"
#include "report/report_row.h"

typedef struct _cairo_surface cairo_surface_t;

namespace report {

enum class PdfStatus {
  kOk,
  kTitleFontLoad,  // 204
  kTitleFontSize,  // 205
  kTableFontLoad,  // 206
  kTableFontSize,  // 207
  kWrite,          // 207
};

// The reply code of a status: 200 for kOk, else 204 to 207 as listed above.
int ReplyCode(PdfStatus status);

struct PdfResult {
  PdfStatus status = PdfStatus::kOk;
  std::string error;        // the writer's message on failure (one line), else ""
  int pages = 0;            // pages of the document; valid after a successful Finish
  std::uint64_t rows = 0;   // data rows drawn
  bool ok() const { return status == PdfStatus::kOk; }
  int code() const { return ReplyCode(status); }
};

// What the first page shows above the table.
struct PdfHeading {
  std::string title;       // the task name
  std::string time_start;  // the request's window, shown as given
  std::string time_end;
};

// Font files to use; the defaults are the report's files relative to the working directory.
struct PdfFonts {
  std::string title = kTitleFontFile;
  std::string table = kTableFontFile;
};

// "提前数据时间段[" + time_start + " / " + time_end + "]", or "提前数据时间段[所有数据]" when
// time_start is empty (whatever time_end holds).
std::string CaptionText(const std::string& time_start, const std::string& time_end);

class PdfReport {
 public:
  PdfReport();
  ~PdfReport();  // an unfinished document is abandoned and its file removed
  PdfReport(const PdfReport&) = delete;
  PdfReport& operator=(const PdfReport&) = delete;

  // Loads and checks both fonts, creates the file at `path` and draws the first page's title,
  // line, caption and header row. On failure later calls do nothing and Finish repeats the
  // failure. Call once (a second call fails with kWrite and changes nothing).
  PdfResult Begin(const std::string& path, const PdfHeading& heading, const PdfFonts& fonts = {});

  // Draws one data row below the previous one, opening a new page when the row does not fit.
  void Add(const ReportRow& row);

  // Completes the document (font subsets, cross-reference table) and closes the file.
  PdfResult Finish();

 private:
  struct FileSink;
  void Abandon();

  PdfResult state_;
  std::string path_;
  PdfFont title_font_;
  PdfFont table_font_;
  std::unique_ptr<FileSink> sink_;
  cairo_surface_t* surface_ = nullptr;
  PdfCanvas canvas_;
  double next_top_ = 0;
  bool started_ = false;
  bool finished_ = false;
};

// Writes the whole report from `rows` (pulled until it returns false) to `path`.
PdfResult WritePdfReport(const std::string& path, const PdfHeading& heading, const RowSource& rows,
                         const PdfFonts& fonts = {});

}  // namespace report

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
// Fonts come from two TrueType files (see pdf_font.h) and are embedded as subsets (CIDFontType2,
// Identity-H, glyph ids of the font file, a ToUnicode map so text extraction sees the characters).
// The writer produces the PDF itself: each page's content stream is compressed and written to the
// file as soon as the page is complete, the fonts and the page tree at Finish, so memory does
// not grow with the row count. Each data page draws its grid of cell borders as one path.
//
// Extra pages before the table (summary pages): between a successful Begin and the first Add
// (or Finish), each BeginPage() opens a new page and returns a canvas to draw on; EndPage()
// closes it. These pages come first in the document, in the order they were made; the table's
// title page (title, dashed line, caption, header row) follows them and the data rows continue
// from there exactly as without extra pages. Rows per page and all positions of the table pages
// are the same with or without extra pages; PdfResult::pages counts every page.
//   report::PdfReport pdf;
//   if (auto r = pdf.Begin(path, heading); !r.ok()) ...;
//   report::PdfPageCanvas& c = pdf.BeginPage();
//   c.MoveTo(40, 100); c.LineTo(300, 180); c.Stroke(1.5, {0.2, 0.4, 0.8});
//   c.FillRect(40, 200, 100, 20, {0.9, 0.9, 0.9});
//   c.Text(40, 60, PdfFontId::kTitle, 18, {0, 0, 0}, "统计");
//   pdf.EndPage();
//   for each row: pdf.Add(row);
//   pdf.Finish();
//
// A report that comes with a summary (T_summary=1, PdfStandalone::on) stands on its own: every
// page, summary pages included, ends with the footer "任务 <T_task_id>" (left) and
// "第 x 页 / 共 y 页" (from x 470), 8 points at baseline 816, the total drawn by one form the writer
// completes at Finish; the table gains a narrow sixth column "来源" marking the rows that were not
// extracted ("补" filled, "录" entered, "改" edited), explained by a legend in the caption box, and
// the header row is repeated on every table page. Columns (x, width): 编号 (22, 60), SN (82, 150),
// 温度℃ (232, 90), 湿度% (322, 90), 记录时间 (412, 130), 来源 (542, 30); rows end by y 800: 33 rows
// on the title page (tops 140 to 780), 38 on every later page (header at 20, rows 40 to 780). The
// document information names the task (Title), its id (Subject), the exporting account (Author)
// and the moment of making (CreationDate with the local offset). With corrected values
// (PdfStandalone::corrected) the table has eight columns: 编号 (22, 44), SN (66, 110), 温度℃ (176,
// 60), 湿度% (236, 60), 修正温度℃ (296, 66), 修正湿度% (362, 66), 记录时间 (428, 114), 来源 (542, 30),
// the corrected values as TenthsText of the row's corrected tenths, and the legend adds
// kCorrectedLegend. Without the standalone form nothing of this is written and every byte is as
// described above.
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
#include <string_view>

#include "report/pdf_font.h"
#include "report/report_row.h"

namespace report {

class PdfWriter;  // the document being written (pdf_writer.h)

// The report's two fonts, for drawing on extra pages.
enum class PdfFontId {
  kTitle,  // "simsun", the title font
  kTable,  // "wts", the caption, header and table font
};

// A colour, each component from 0 to 1.
struct PdfRgb {
  double r = 0, g = 0, b = 0;
};

// Drawing on one page. Positions are in points from the top-left corner of the page, y growing
// downwards, as everywhere in the report. Nothing here reports errors: values that are not finite
// are drawn as 0, malformed UTF-8 as replacement characters, characters the font lacks as its
// empty glyph. Valid between PdfReport::BeginPage and EndPage only.
class PdfPageCanvas {
 public:
  // Path building: MoveTo starts a new subpath, LineTo adds a straight segment to the current
  // point (a LineTo without a MoveTo before it starts at that point).
  void MoveTo(double x, double y);
  void LineTo(double x, double y);
  // Strokes the path built so far and clears it. `width` in points; `dash` > 0 draws dashes and
  // gaps of that length, 0 a solid line. Butt caps, miter joins.
  void Stroke(double width, PdfRgb rgb, double dash = 0);
  // Fills the rectangle with its upper-left corner at (x, y), no outline; the path is untouched.
  void FillRect(double x, double y, double w, double h, PdfRgb rgb);
  // Draws `utf8` on one line, its left edge at x and its baseline at y.
  void Text(double x, double y, PdfFontId font, double size, PdfRgb rgb, std::string_view utf8);
  // The advance width of `utf8` at `size` points, as Text would draw it.
  double TextWidth(PdfFontId font, double size, std::string_view utf8) const;
  // The font's ascender and descender at `size` points (baseline to the top of the tallest
  // glyphs, a positive number; baseline to the lowest point, a negative number).
  double Ascent(PdfFontId font, double size) const;
  double Descent(PdfFontId font, double size) const;

 private:
  friend class PdfReport;
  explicit PdfPageCanvas(PdfWriter* writer) : writer_(writer) {}
  PdfWriter* writer_;
  std::string path_;  // path operators not yet stroked
};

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

// What the standalone form of the report needs besides the heading (see above).
struct PdfStandalone {
  bool on = false;
  std::string T_task_id;  // the footer's "任务 <id>" and the Subject
  std::string author;     // the exporting account's name
  std::string created;    // CreationDate as a PDF date; "" = PdfDate of the moment Begin runs
  bool approved = false;  // the footer also carries "已批准" (from x 250)
  // The readings' table also has the corrected values ("修正温度℃", "修正湿度%") between the raw
  // ones and the time, and the legend says the figures use them.
  bool corrected = false;
};

// "D:YYYYMMDDHHmmSS+08'00'": the local time of `unix_seconds` with the zone's offset then ("Z" at
// UTC), as the document information dates its making.
std::string PdfDate(std::int64_t unix_seconds);

// The mark of the source column: "" for an extracted reading, "补" filled, "录" entered, "改" edited.
const char* OriginMark(task::Origin origin);

// The legend of the marks, printed on the title page of the standalone report.
inline constexpr const char* kOriginLegend = "来源: 补 = 自动补充   录 = 手工录入   改 = 手工修改   (空白 = 从记录仪提取)";

// The legend's addition when the table carries the corrected values (PdfStandalone::corrected).
inline constexpr const char* kCorrectedLegend = "   修正值 = 按校准证书修正 (统计与判定使用修正值)";

// The standalone footer's mark of an approved record (PdfStandalone::approved).
inline constexpr const char* kApprovedMark = "已批准";

// "提前数据时间段[" + time_start + " / " + time_end + "]", or "提前数据时间段[所有数据]" when
// time_start is empty (whatever time_end holds).
std::string CaptionText(const std::string& time_start, const std::string& time_end);

class PdfReport {
 public:
  PdfReport();
  ~PdfReport();  // an unfinished document is abandoned and its file removed
  PdfReport(const PdfReport&) = delete;
  PdfReport& operator=(const PdfReport&) = delete;

  // Loads and checks both fonts and creates the file at `path`. The table's title page (title,
  // line, caption, header row) is drawn by the first Add or Finish, after any extra pages. On failure later calls do nothing and Finish repeats the
  // failure. Call once (a second call fails with kWrite and changes nothing).
  PdfResult Begin(const std::string& path, const PdfHeading& heading, const PdfFonts& fonts = {},
                  const PdfStandalone& standalone = {});

  // Opens an extra page before the table pages and returns its canvas (see above). Only between
  // a successful Begin and the first Add or Finish; otherwise (and after any failure) the canvas
  // draws nothing. A BeginPage while a page is open ends that page first.
  PdfPageCanvas& BeginPage();
  // Closes the page of BeginPage; does nothing when none is open.
  void EndPage();

  // The standalone report's footer carries "已批准" on every page ended from now on (call before
  // the first page ends to have it on all of them). Does nothing without the standalone form.
  void MarkApproved() { standalone_.approved = true; }

  // Draws one data row below the previous one, opening a new page when the row does not fit.
  // The first Add (or Finish) ends an open extra page and draws the table's title page.
  void Add(const ReportRow& row);

  // Completes the document (font subsets, cross-reference table) and closes the file.
  PdfResult Finish();

 private:
  void Abandon();
  void StartTable();
  void BeginTablePage();
  void EndTablePage();
  double DrawHeaderRow(double top);
  void DrawFooter();
  // The steps of Add: where the row goes (starting a page when it does not fit), the row's text
  // object opened again, and the row's cells drawn.
  double RowTop();
  void OpenRowText();
  void DrawRowCells(const std::string_view* texts, double top);

  PdfResult state_;
  std::string path_;
  PdfHeading heading_;
  PdfStandalone standalone_;
  std::unique_ptr<PdfWriter> writer_;
  PdfPageCanvas canvas_{nullptr};
  PdfPageCanvas idle_canvas_{nullptr};  // handed out when no extra page can be drawn
  double next_top_ = 0;
  double text_y_ = 0;  // the text top of the last cell drawn (the page-break rule reads it)
  double page_first_top_ = 0;  // top of the first data row on the open page
  int page_rows_ = 0;          // data rows on the open page
  std::int64_t text_x_ = 0, text_base_ = 0;  // text line start of the page's text object (millionths)
  bool file_open_ = false;
  bool extra_page_open_ = false;
  bool table_started_ = false;
  bool started_ = false;
  bool finished_ = false;
};

// Writes the whole report from `rows` (pulled until it returns false) to `path`.
PdfResult WritePdfReport(const std::string& path, const PdfHeading& heading, const RowSource& rows,
                         const PdfFonts& fonts = {}, const PdfStandalone& standalone = {});

}  // namespace report

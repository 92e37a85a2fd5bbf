#include "report/pdf_export.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "report/pdf_cell.h"
#include "report/pdf_font_file.h"
#include "report/pdf_writer.h"
#include "report/utf8.h"
#include "util/time.h"

namespace report {
namespace {

constexpr double kPageWidth = 595.28;
constexpr double kPageHeight = 841.89;
constexpr double kTopMargin = 20;
constexpr double kBottomMargin = 20;
constexpr double kLowestY = kPageHeight - kBottomMargin;  // 821.89

constexpr double kTitleSize = 24;
constexpr double kHeadSize = 12;  // caption and header row
constexpr double kRowSize = 10;   // data rows

constexpr double kTitleCentreX = 297;
constexpr double kTitleBaseline = 40;

constexpr double kFirstRowTop = 140;
constexpr double kRowHeight = 20;
// A row is placed on the current page while the writer's vertical position (the text top of the
// previous row, i.e. its top + 5) plus this much stays within the lowest usable position: rows
// with tops up to 800 fit, giving 34 rows on the first page and 40 on each later one.
constexpr double kRowNeed = 25;

struct TableColumn {
  const char* header;
  double x;
  double width;
};
// Each cell is drawn after its left neighbour, so the second box covers the last 10 points of the
// first one; the visible table runs from x 22 to x 572.
constexpr TableColumn kTable[] = {
    {"编号", 22, 80}, {"SN", 92, 150}, {"温度℃", 242, 100}, {"湿度%", 342, 100}, {"记录时间", 442, 130},
};

// The standalone report's table: the first two cells no longer overlap and the narrow source
// column takes the room the readings give up; the table still runs from x 22 to x 572.
constexpr TableColumn kSourceTable[] = {
    {"编号", 22, 60},      {"SN", 82, 150},       {"温度℃", 232, 90},
    {"湿度%", 322, 90},    {"记录时间", 412, 130}, {"来源", 542, 30},
};
// With the corrected values: the same run from x 22 to x 572, the raw readings beside their
// corrected values.
constexpr TableColumn kCorrectedTable[] = {
    {"编号", 22, 44},        {"SN", 66, 110},         {"温度℃", 176, 60},  {"湿度%", 236, 60},
    {"修正温度℃", 296, 66}, {"修正湿度%", 362, 66}, {"记录时间", 428, 114}, {"来源", 542, 30},
};
constexpr std::size_t kMaxColumns = std::size(kCorrectedTable);

// The table of a report's form and its number of columns.
std::pair<const TableColumn*, std::size_t> ColumnsOf(const PdfStandalone& s) {
  if (!s.on) return {kTable, std::size(kTable)};
  if (s.corrected) return {kCorrectedTable, std::size(kCorrectedTable)};
  return {kSourceTable, std::size(kSourceTable)};
}
// Its rows end by y 800, above the footer; later pages repeat the header row at the top margin.
constexpr double kStandaloneRowsBottom = 800;
constexpr double kRepeatedHeaderTop = kTopMargin;
// The footer: 8 points, baseline at y 816 (inside the bottom margin's limit of 821.89).
constexpr double kFooterSize = 8;
constexpr double kFooterBaseline = 816;
constexpr double kFooterLeft = 22;
constexpr double kFooterPagesX = 470;
constexpr double kFooterApprovedX = 250;
constexpr double kLegendSize = 8;
constexpr double kLegendBaseline = 115;

constexpr int kAlignCentre = 5;
constexpr int kValignMiddle = 2;

constexpr int kTitleFont = 0;  // font indices of the writer
constexpr int kTableFont = 1;

int FontIndex(PdfFontId font) { return font == PdfFontId::kTitle ? kTitleFont : kTableFont; }


std::string Reading(float value) { return " " + FormatTenth(value) + " "; }

// Places `text` with its baseline's left end at (x, baseline) inside an open text object, in the
// font and size set last: "<flip> x baseline Tm <text>Tj". Answers the text's advance per point.
double TextAt(PdfWriter& doc, int font, double x, double baseline, std::string_view text) {
  std::string& out = doc.content();
  out.append(PdfWriter::kTextFlip);
  doc.Number(x);
  doc.Number(baseline);
  out.append("Tm ");
  const double advance = doc.AppendText(font, text);
  out.append("Tj");
  return advance;
}

}  // namespace

int ReplyCode(PdfStatus status) {
  switch (status) {
    case PdfStatus::kOk: return 200;
    case PdfStatus::kTitleFontLoad: return 204;
    case PdfStatus::kTitleFontSize: return 205;
    case PdfStatus::kTableFontLoad: return 206;
    case PdfStatus::kTableFontSize:
    case PdfStatus::kWrite: return 207;
  }
  return 207;
}

std::string PdfDate(std::int64_t unix_seconds) {
  const util::LocalParts t = util::ToLocal(unix_seconds);
  char buf[40];
  const long offset_min = (t.gmt_offset < 0 ? -t.gmt_offset : t.gmt_offset) / 60;
  const int n = std::snprintf(buf, sizeof buf, "D:%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour,
                              t.minute, t.second);
  std::string out(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  if (t.gmt_offset == 0) return out + "Z";
  std::snprintf(buf, sizeof buf, "%c%02ld'%02ld'", t.gmt_offset < 0 ? '-' : '+', offset_min / 60, offset_min % 60);
  return out + buf;
}

const char* OriginMark(task::Origin origin) {
  switch (origin) {
    case task::Origin::kExtracted: return "";
    case task::Origin::kFilled: return "补";
    case task::Origin::kEntered: return "录";
    case task::Origin::kEdited: return "改";
  }
  return "";
}

std::string CaptionText(const std::string& time_start, const std::string& time_end) {
  const std::string range = time_start.empty() ? "所有数据" : time_start + " / " + time_end;
  return "提前数据时间段[" + range + "]";
}

// ---- Extra pages ----

namespace {
void AppendColour(PdfWriter& doc, PdfRgb rgb, const char* op) {
  for (double c : {rgb.r, rgb.g, rgb.b}) doc.Number(c < 0 ? 0 : c > 1 ? 1 : c);
  doc.content().append(op);
}
}  // namespace

void PdfPageCanvas::MoveTo(double x, double y) {
  if (!writer_) return;
  path_.push_back(' ');
  path_.append(std::to_string(PdfWriter::ToMicro(x) / 1e6));
  path_.push_back(' ');
  path_.append(std::to_string(PdfWriter::ToMicro(y) / 1e6));
  path_.append(" m");
}

void PdfPageCanvas::LineTo(double x, double y) {
  if (!writer_) return;
  if (path_.empty()) MoveTo(x, y);
  path_.push_back(' ');
  path_.append(std::to_string(PdfWriter::ToMicro(x) / 1e6));
  path_.push_back(' ');
  path_.append(std::to_string(PdfWriter::ToMicro(y) / 1e6));
  path_.append(" l");
}

void PdfPageCanvas::Stroke(double width, PdfRgb rgb, double dash) {
  if (!writer_ || !writer_->page_open()) {
    path_.clear();
    return;
  }
  if (path_.empty()) return;
  PdfWriter& doc = *writer_;
  doc.content().append("q ");
  doc.Number(width > 0 ? width : 0);
  doc.content().append("w ");
  AppendColour(doc, rgb, "RG ");
  if (dash > 0) {
    doc.content().append("[");
    doc.Number(dash);
    doc.Number(dash);
    doc.content().append("] 0 d");
  } else {
    doc.content().append("[] 0 d");
  }
  doc.content().append(path_);
  doc.content().append(" S Q\n");
  path_.clear();
}

void PdfPageCanvas::FillRect(double x, double y, double w, double h, PdfRgb rgb) {
  if (!writer_ || !writer_->page_open()) return;
  PdfWriter& doc = *writer_;
  doc.content().append("q ");
  AppendColour(doc, rgb, "rg ");
  doc.Number(x);
  doc.Number(y);
  doc.Number(w);
  doc.Number(h);
  doc.content().append("re f Q\n");
}

void PdfPageCanvas::Text(double x, double y, PdfFontId font, double size, PdfRgb rgb,
                         std::string_view utf8) {
  if (!writer_ || !writer_->page_open() || utf8.empty()) return;
  PdfWriter& doc = *writer_;
  doc.content().append("q ");
  AppendColour(doc, rgb, "rg BT ");
  doc.SetFont(FontIndex(font), size);
  doc.content().append(PdfWriter::kTextFlip);
  doc.Number(x);
  doc.Number(y);
  doc.content().append("Tm ");
  doc.AppendText(FontIndex(font), utf8);
  doc.content().append("Tj ET Q\n");
}

double PdfPageCanvas::TextWidth(PdfFontId font, double size, std::string_view utf8) const {
  if (!writer_) return 0;
  return writer_->Advance(FontIndex(font), utf8) * size / 1000;
}

double PdfPageCanvas::Ascent(PdfFontId font, double size) const {
  return writer_ ? writer_->Ascent(FontIndex(font)) * size : 0;
}

double PdfPageCanvas::Descent(PdfFontId font, double size) const {
  return writer_ ? writer_->Descent(FontIndex(font)) * size : 0;
}

// ---- The report ----

PdfReport::PdfReport() = default;

PdfReport::~PdfReport() {
  if (!finished_) Abandon();
}

void PdfReport::Abandon() {
  if (writer_) writer_->Close();
  if (file_open_) std::remove(path_.c_str());
  file_open_ = false;
  writer_.reset();
  canvas_ = PdfPageCanvas(nullptr);
}

PdfResult PdfReport::Begin(const std::string& path, const PdfHeading& heading, const PdfFonts& fonts,
                           const PdfStandalone& standalone) {
  if (started_) return {PdfStatus::kWrite, "pdf: document already started", 0, 0};
  started_ = true;
  path_ = path;
  auto fail = [this](PdfStatus status, std::string error) {
    state_.status = status;
    state_.error = std::move(error);
    Abandon();
    return state_;
  };

  // Both fonts are checked on every export (a file replaced since the last one is loaded anew):
  // each must load and be usable at the sizes it is printed at.
  std::string error;
  auto title_file = PdfFontFile::Load(fonts.title, &error);
  if (!title_file) return fail(PdfStatus::kTitleFontLoad, error);
  if (!title_file->UsableAt(kTitleSize, &error)) return fail(PdfStatus::kTitleFontSize, error);
  auto table_file = PdfFontFile::Load(fonts.table, &error);
  if (!table_file) return fail(PdfStatus::kTableFontLoad, error);
  if (!table_file->UsableAt(kHeadSize, &error) || !table_file->UsableAt(kRowSize, &error))
    return fail(PdfStatus::kTableFontSize, error);

  writer_ = std::make_unique<PdfWriter>(kPageWidth, kPageHeight, std::move(title_file),
                                        std::move(table_file));
  if (!writer_->Open(path, &error)) return fail(PdfStatus::kWrite, error);
  file_open_ = true;
  heading_ = heading;
  standalone_ = standalone;
  if (standalone_.on) {
    writer_->UsePageTotal(kTableFont, kFooterSize, " 页");
    const std::string created =
        standalone_.created.empty() ? PdfDate(util::Time::Now().UnixSeconds()) : standalone_.created;
    writer_->SetInfo({heading_.title, standalone_.T_task_id, standalone_.author, created});
  }
  canvas_ = PdfPageCanvas(writer_.get());
  return state_;
}

// "任务 <id>" at the left, "已批准" after it when approved, "第 x 页 / 共 " and the count the writer fills in at Finish.
void PdfReport::DrawFooter() {
  if (!standalone_.on || !writer_->page_open()) return;
  PdfWriter& doc = *writer_;
  std::string& out = doc.content();
  out.append("q 0.3 0.3 0.3 rg BT ");
  doc.SetFont(kTableFont, kFooterSize);
  TextAt(doc, kTableFont, kFooterLeft, kFooterBaseline, "任务 " + standalone_.T_task_id);
  out.append(" ");
  if (standalone_.approved) {
    TextAt(doc, kTableFont, kFooterApprovedX, kFooterBaseline, kApprovedMark);
    out.append(" ");
  }
  const std::string page = "第 " + std::to_string(doc.pages() + 1) + " 页 / 共 ";
  const double width = TextAt(doc, kTableFont, kFooterPagesX, kFooterBaseline, page) * kFooterSize / 1000;
  out.append(" ET\n");
  doc.DrawPageTotal(kFooterPagesX + width, kFooterBaseline);
  out.append("Q\n");
}

PdfPageCanvas& PdfReport::BeginPage() {
  if (!writer_ || !state_.ok() || table_started_ || finished_) {
    idle_canvas_ = PdfPageCanvas(nullptr);
    return idle_canvas_;
  }
  EndPage();
  writer_->BeginPage();
  extra_page_open_ = true;
  canvas_.path_.clear();
  return canvas_;
}

void PdfReport::EndPage() {
  if (!extra_page_open_) return;
  extra_page_open_ = false;
  canvas_.path_.clear();
  DrawFooter();
  writer_->EndPage();
}

// The title page: title, dashed rule, caption and header row.
void PdfReport::StartTable() {
  EndPage();
  table_started_ = true;
  PdfWriter& doc = *writer_;
  doc.BeginPage();
  std::string& out = doc.content();

  // Title, centred on x 297, baseline at y 40, default (black) colour.
  PdfCanvas cell{&doc, kTitleFont, kTitleSize, 0, 0};
  const double title_width = TextWidth(cell, heading_.title);
  if (!heading_.title.empty()) {
    out.append("BT ");
    doc.SetFont(kTitleFont, kTitleSize);
    TextAt(doc, kTitleFont, kTitleCentreX - title_width / 2, kTitleBaseline, heading_.title);
    out.append(" ET\n");
  }

  // Dashed rule under the title: 5-point dashes and gaps, phase 2.
  out.append("2 w [5 5] 2 d 10 60 m 585 60 l S\n");

  // Caption and header row in the 12-point table font; the caption's 14 only moves it vertically
  // (the standalone report's 20 lifts it to make room for the legend below it, in the same box).
  SelectFont(cell, kTableFont, kHeadSize);
  RectFillColor(cell, CaptionText(heading_.time_start, heading_.time_end), standalone_.on ? 20 : 14, 22, 80,
                550, 40, 255, 255, 255, kAlignCentre, kValignMiddle);
  if (standalone_.on) {
    const std::string legend = std::string(kOriginLegend) + (standalone_.corrected ? kCorrectedLegend : "");
    const double w = doc.Advance(kTableFont, legend) * kLegendSize / 1000;
    out.append("0.3 0.3 0.3 rg BT ");
    doc.SetFont(kTableFont, kLegendSize);
    TextAt(doc, kTableFont, kTitleCentreX - w / 2, kLegendBaseline, legend);
    out.append(" ET 0 0 0 rg\n");
  }
  text_y_ = DrawHeaderRow(120);
  next_top_ = kFirstRowTop;
  page_rows_ = 0;
}

// The header cells at `top`; answers the text top of the last one (the writer's current position).
double PdfReport::DrawHeaderRow(double top) {
  PdfCanvas cell{writer_.get(), kTableFont, kHeadSize, 0, 0};
  const auto [columns, n] = ColumnsOf(standalone_);
  for (std::size_t i = 0; i < n; ++i)
    RectFillColor(cell, columns[i].header, 12, columns[i].x, top, columns[i].width, 20, 255, 255, 255,
                  kAlignCentre, kValignMiddle);
  return cell.y;
}

// Data rows of a page share one text object; their cell borders are drawn when the page ends.
void PdfReport::BeginTablePage() {
  EndTablePage();
  writer_->BeginPage();
}

void PdfReport::EndTablePage() {
  if (!writer_->page_open()) return;
  PdfWriter& doc = *writer_;
  std::string& out = doc.content();
  const auto [columns, n] = ColumnsOf(standalone_);
  if (page_rows_ > 0) {
    out.append("ET\n0 0 0 RG 0.1 w 2 J [] 0 d\n");
    // The borders of the page's rows: every row line across the table, then the column lines.
    // Each cell's box covers the right edge of its left neighbour's, so the visible verticals
    // are the left edges of the five cells and the right edge of the last.
    const double bottom = page_first_top_ + page_rows_ * kRowHeight;
    for (int i = 0; i <= page_rows_; ++i) {
      const double y = page_first_top_ + i * kRowHeight;
      out.append("22 ");
      doc.Number(y);
      out.append("m 572 ");
      doc.Number(y);
      out.append("l\n");
    }
    for (std::size_t i = 0; i <= n; ++i) {
      const double x = i < n ? columns[i].x : columns[n - 1].x + columns[n - 1].width;
      doc.Number(x);
      doc.Number(page_first_top_);
      out.append("m ");
      doc.Number(x);
      doc.Number(bottom);
      out.append("l\n");
    }
    out.append("S\n");
  }
  page_rows_ = 0;
  DrawFooter();
  doc.EndPage();
}

double PdfReport::RowTop() {
  if (standalone_.on) {
    if (next_top_ + kRowHeight > kStandaloneRowsBottom) {
      BeginTablePage();
      DrawHeaderRow(kRepeatedHeaderTop);
      return kRepeatedHeaderTop + kRowHeight;
    }
  } else if (text_y_ + kRowNeed > kLowestY) {
    BeginTablePage();
    return kTopMargin;
  }
  return next_top_;
}

// "BT", the table font and the flipped text matrix at the origin: the line start is back at 0.
void PdfReport::OpenRowText() {
  PdfWriter& doc = *writer_;
  std::string& out = doc.content();
  out.append("BT ");
  doc.SetFont(kTableFont, kRowSize);
  out.append(PdfWriter::kTextFlip);
  out.append("0 0 Tm\n");
  text_x_ = 0;
  text_base_ = 0;
}

void PdfReport::Add(const ReportRow& row) {
  if (!writer_ || !state_.ok() || finished_) return;
  if (!table_started_) StartTable();
  const double top = RowTop();
  if (page_rows_ == 0) {
    page_first_top_ = top;
    OpenRowText();
  }

  char id[16];
  const auto id_end = std::to_chars(id, id + sizeof id, row.T_id).ptr;
  const std::string t = Reading(row.T_t), rh = Reading(row.T_rh);
  std::string t_corrected, rh_corrected;
  std::string_view texts[kMaxColumns] = {std::string_view(id, id_end - id), row.T_sn, t, rh, row.T_time,
                                         OriginMark(row.origin)};
  if (standalone_.on && standalone_.corrected) {
    t_corrected = " " + TenthsText(row.T_t10_corrected) + " ";
    rh_corrected = " " + TenthsText(row.T_rh10_corrected) + " ";
    texts[4] = t_corrected;
    texts[5] = rh_corrected;
    texts[6] = row.T_time;
    texts[7] = OriginMark(row.origin);
  }
  DrawRowCells(texts, top);
  next_top_ = top + kRowHeight;
  ++page_rows_;
  ++state_.rows;
}

void PdfReport::DrawRowCells(const std::string_view* texts, double top) {
  PdfWriter& doc = *writer_;
  std::string& out = doc.content();
  const auto [columns, n] = ColumnsOf(standalone_);
  // Every cell's text top is top + 10 - 5 (valign 2, fontSize 10); its baseline lies the
  // ascender below.
  const double text_top = AlignedY(top, kRowHeight, static_cast<int>(kRowSize), kValignMiddle);
  const std::int64_t base = PdfWriter::ToMicro(text_top + doc.Ascent(kTableFont) * kRowSize);
  double text_right = 0;  // right end of the texts drawn so far in this row
  for (std::size_t i = 0; i < n; ++i) {
    // Each cell's white box is painted before its text, over whatever of the earlier cells'
    // texts reaches into it (a text wider than its cell). Only then is it drawn here.
    if (i > 0 && text_right > columns[i].x) {
      out.append("ET 1 1 1 rg ");
      doc.Number(columns[i].x);
      doc.Number(top);
      doc.Number(columns[i].width);
      doc.Number(kRowHeight);
      out.append("re f 0 0 0 rg ");
      OpenRowText();
    }
    if (texts[i].empty()) continue;
    const double tw = doc.Advance(kTableFont, texts[i]) * kRowSize / 1000;
    const double left = AlignedX(columns[i].x, columns[i].width, tw, kAlignCentre);
    text_right = std::max(text_right, left + tw);
    const std::int64_t x = PdfWriter::ToMicro(left);
    // Td moves the line start; the text matrix flips y, so a move down the page is negative.
    doc.Micro(x - text_x_);
    doc.Micro(text_base_ - base);
    out.append("Td");
    doc.AppendText(kTableFont, texts[i]);
    out.append("Tj\n");
    text_x_ = x;
    text_base_ = base;
  }
  text_y_ = text_top;
}

PdfResult PdfReport::Finish() {
  if (finished_) return state_;
  finished_ = true;
  if (!state_.ok() || !writer_) {
    if (state_.ok()) state_ = {PdfStatus::kWrite, "pdf: document not started", 0, 0};
    return state_;
  }
  if (!table_started_) StartTable();
  EndTablePage();
  std::string error;
  if (!writer_->Finish()) error = "write " + path_ + ": " + std::strerror(writer_->write_error());
  if (const int close_errno = writer_->CloseFile(); close_errno && error.empty())
    error = "close " + path_ + ": " + std::strerror(close_errno);
  state_.pages = writer_->pages();
  file_open_ = false;
  if (!error.empty()) {
    std::remove(path_.c_str());
    state_.status = PdfStatus::kWrite;
    state_.error = error;
  }
  writer_.reset();
  return state_;
}

PdfResult WritePdfReport(const std::string& path, const PdfHeading& heading, const RowSource& rows,
                         const PdfFonts& fonts, const PdfStandalone& standalone) {
  PdfReport pdf;
  if (PdfResult r = pdf.Begin(path, heading, fonts, standalone); !r.ok()) return r;
  ReportRow row;
  while (rows(row)) pdf.Add(row);
  return pdf.Finish();
}

}  // namespace report

#include "report/pdf_export.h"

#include <cairo-pdf.h>
#include <cairo.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "report/utf8.h"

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

constexpr int kAlignCentre = 5;
constexpr int kValignMiddle = 2;

// Checks that `font` can be used at `size` points with the options of a PDF surface.
bool UsableAt(const PdfFont& font, double size, std::string* error) {
  cairo_matrix_t font_matrix, ctm;
  cairo_matrix_init_scale(&font_matrix, size, size);
  cairo_matrix_init_identity(&ctm);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_scaled_font_t* scaled = cairo_scaled_font_create(font.face(), &font_matrix, &ctm, options);
  const cairo_status_t st = cairo_scaled_font_status(scaled);
  cairo_scaled_font_destroy(scaled);
  cairo_font_options_destroy(options);
  if (st == CAIRO_STATUS_SUCCESS) return true;
  *error = "font size " + std::to_string(static_cast<int>(size)) + ": " + cairo_status_to_string(st);
  return false;
}

std::string Reading(float value) { return " " + FormatTenth(value) + " "; }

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

std::string CaptionText(const std::string& time_start, const std::string& time_end) {
  const std::string range = time_start.empty() ? "所有数据" : time_start + " / " + time_end;
  return "提前数据时间段[" + range + "]";
}

// The output file. cairo hands over the document in pieces as pages complete.
struct PdfReport::FileSink {
  std::FILE* file = nullptr;
  int error = 0;  // errno of the first failed write

  static cairo_status_t Write(void* closure, const unsigned char* data, unsigned int length) {
    auto* self = static_cast<FileSink*>(closure);
    if (self->error) return CAIRO_STATUS_WRITE_ERROR;
    if (std::fwrite(data, 1, length, self->file) != length) {
      self->error = errno ? errno : EIO;
      return CAIRO_STATUS_WRITE_ERROR;
    }
    return CAIRO_STATUS_SUCCESS;
  }
};

PdfReport::PdfReport() = default;

PdfReport::~PdfReport() {
  if (!finished_) Abandon();
}

void PdfReport::Abandon() {
  if (canvas_.cr) cairo_destroy(canvas_.cr);
  canvas_.cr = nullptr;
  if (surface_) {
    cairo_surface_finish(surface_);
    cairo_surface_destroy(surface_);
    surface_ = nullptr;
  }
  if (sink_ && sink_->file) {
    std::fclose(sink_->file);
    sink_->file = nullptr;
    std::remove(path_.c_str());
  }
}

PdfResult PdfReport::Begin(const std::string& path, const PdfHeading& heading,
                           const PdfFonts& fonts) {
  if (started_) return {PdfStatus::kWrite, "pdf: document already started", 0, 0};
  started_ = true;
  path_ = path;
  auto fail = [this](PdfStatus status, std::string error) {
    state_.status = status;
    state_.error = std::move(error);
    Abandon();
    return state_;
  };

  std::string error;
  title_font_ = LoadPdfFont(fonts.title, &error);
  if (!title_font_) return fail(PdfStatus::kTitleFontLoad, error);
  if (!UsableAt(title_font_, kTitleSize, &error)) return fail(PdfStatus::kTitleFontSize, error);
  table_font_ = LoadPdfFont(fonts.table, &error);
  if (!table_font_) return fail(PdfStatus::kTableFontLoad, error);
  if (!UsableAt(table_font_, kHeadSize, &error) || !UsableAt(table_font_, kRowSize, &error))
    return fail(PdfStatus::kTableFontSize, error);

  sink_ = std::make_unique<FileSink>();
  // "x": create the file, never overwrite one (names are unique; a clash must not destroy or,
  // on a later failure, remove someone else's file).
  sink_->file = std::fopen(path.c_str(), "wbx");
  if (!sink_->file) return fail(PdfStatus::kWrite, "create " + path + ": " + std::strerror(errno));
  std::setvbuf(sink_->file, nullptr, _IOFBF, 1 << 16);

  surface_ = cairo_pdf_surface_create_for_stream(&FileSink::Write, sink_.get(), kPageWidth, kPageHeight);
  if (cairo_status_t st = cairo_surface_status(surface_); st != CAIRO_STATUS_SUCCESS)
    return fail(PdfStatus::kWrite, std::string("pdf surface: ") + cairo_status_to_string(st));
  canvas_.cr = cairo_create(surface_);
  if (cairo_status_t st = cairo_status(canvas_.cr); st != CAIRO_STATUS_SUCCESS)
    return fail(PdfStatus::kWrite, std::string("pdf context: ") + cairo_status_to_string(st));
  state_.pages = 1;
  cairo_t* cr = canvas_.cr;
  const char* ignored = nullptr;  // the sizes were checked above

  // Title, centred on x 297, baseline at y 40, default (black) colour.
  SelectFont(canvas_, title_font_.face(), kTitleSize, &ignored);
  const std::string title = SanitizeUtf8(heading.title);
  const double title_width = TextWidth(canvas_, title);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_move_to(cr, kTitleCentreX - title_width / 2, kTitleBaseline);
  cairo_show_text(cr, title.c_str());
  cairo_new_path(cr);

  // Dashed rule under the title.
  const double dash = 5;
  cairo_set_line_width(cr, 2);
  cairo_set_dash(cr, &dash, 1, 2);
  cairo_move_to(cr, 10, 60);
  cairo_line_to(cr, 585, 60);
  cairo_stroke(cr);

  // Caption and header row in the 12-point table font; the caption's 14 only moves it vertically.
  SelectFont(canvas_, table_font_.face(), kHeadSize, &ignored);
  RectFillColor(canvas_, CaptionText(heading.time_start, heading.time_end), 14, 22, 80, 550, 40,
                255, 255, 255, kAlignCentre, kValignMiddle);
  for (const TableColumn& c : kTable)
    RectFillColor(canvas_, c.header, 12, c.x, 120, c.width, 20, 255, 255, 255, kAlignCentre,
                  kValignMiddle);

  SelectFont(canvas_, table_font_.face(), kRowSize, &ignored);
  next_top_ = kFirstRowTop;
  return state_;
}

void PdfReport::Add(const ReportRow& row) {
  if (!canvas_.cr || finished_) return;
  double top = next_top_;
  if (canvas_.y + kRowNeed > kLowestY) {
    cairo_show_page(canvas_.cr);
    ++state_.pages;
    top = kTopMargin;
  }
  const std::string texts[] = {std::to_string(row.T_id), row.T_sn, Reading(row.T_t),
                               Reading(row.T_rh), row.T_time};
  for (std::size_t i = 0; i < std::size(kTable); ++i)
    RectFillColor(canvas_, texts[i], static_cast<int>(kRowSize), kTable[i].x, top, kTable[i].width,
                  kRowHeight, 255, 255, 255, kAlignCentre, kValignMiddle);
  next_top_ = top + kRowHeight;
  ++state_.rows;
}

PdfResult PdfReport::Finish() {
  if (finished_) return state_;
  finished_ = true;
  if (!state_.ok() || !canvas_.cr) {
    if (state_.ok()) state_ = {PdfStatus::kWrite, "pdf: document not started", 0, 0};
    return state_;
  }
  cairo_destroy(canvas_.cr);
  canvas_.cr = nullptr;
  cairo_surface_finish(surface_);
  const cairo_status_t st = cairo_surface_status(surface_);
  cairo_surface_destroy(surface_);
  surface_ = nullptr;

  std::string error;
  if (sink_->error) error = "write " + path_ + ": " + std::strerror(sink_->error);
  else if (st != CAIRO_STATUS_SUCCESS) error = "write " + path_ + ": " + cairo_status_to_string(st);
  const bool flush_failed = std::fflush(sink_->file) != 0;
  const int flush_errno = errno;
  const bool close_failed = std::fclose(sink_->file) != 0;
  const int close_errno = errno;
  sink_->file = nullptr;
  if (error.empty() && flush_failed) error = "write " + path_ + ": " + std::strerror(flush_errno);
  if (error.empty() && close_failed) error = "close " + path_ + ": " + std::strerror(close_errno);
  if (!error.empty()) {
    std::remove(path_.c_str());
    state_.status = PdfStatus::kWrite;
    state_.error = error;
  }
  return state_;
}

PdfResult WritePdfReport(const std::string& path, const PdfHeading& heading, const RowSource& rows,
                         const PdfFonts& fonts) {
  PdfReport pdf;
  if (PdfResult r = pdf.Begin(path, heading, fonts); !r.ok()) return r;
  ReportRow row;
  while (rows(row)) pdf.Add(row);
  return pdf.Finish();
}

}  // namespace report

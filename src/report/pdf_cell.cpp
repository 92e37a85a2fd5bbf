#include "report/pdf_cell.h"

#include <cairo.h>

#include <string>

#include "report/utf8.h"

namespace report {
namespace {

// cairo takes NUL-terminated, well-formed UTF-8.
std::string DrawableText(std::string_view text) { return SanitizeUtf8(text); }

}  // namespace

bool SelectFont(PdfCanvas& pdf, cairo_font_face_t* face, double size, const char** error) {
  cairo_set_font_face(pdf.cr, face);
  cairo_set_font_size(pdf.cr, size);
  cairo_status_t st = cairo_status(pdf.cr);
  if (st == CAIRO_STATUS_SUCCESS) st = cairo_scaled_font_status(cairo_get_scaled_font(pdf.cr));
  if (st != CAIRO_STATUS_SUCCESS) {
    *error = cairo_status_to_string(st);
    return false;
  }
  cairo_font_extents_t fe;
  cairo_font_extents(pdf.cr, &fe);
  pdf.ascent = fe.ascent;
  return true;
}

double TextWidth(PdfCanvas& pdf, std::string_view text) {
  if (text.empty()) return 0;
  const std::string s = DrawableText(text);
  cairo_text_extents_t te;
  cairo_text_extents(pdf.cr, s.c_str(), &te);
  return te.x_advance;
}

void RectFillColor(PdfCanvas& pdf, std::string_view text, int fontSize, double x, double y,
                   double w, double h, std::uint8_t r, std::uint8_t g, std::uint8_t b, int align,
                   int valign) {
  cairo_t* cr = pdf.cr;
  cairo_set_line_width(cr, 0.1);
  cairo_set_dash(cr, nullptr, 0, 0);
  cairo_rectangle(cr, x, y, w, h);
  cairo_set_source_rgb(cr, r / 255.0, g / 255.0, b / 255.0);
  cairo_fill_preserve(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_stroke(cr);

  const std::string s = DrawableText(text);
  double tw = 0;
  if (!s.empty()) {
    cairo_text_extents_t te;
    cairo_text_extents(cr, s.c_str(), &te);
    tw = te.x_advance;
  }
  double tx = x;
  if (align == 5) tx = x + w / 2 - tw / 2;
  else if (align == 6) tx = x + w - tw;
  double ty = y;
  if (valign == 2) ty = y + h / 2 - fontSize / 2.0;
  else if (valign == 3) ty = y + h - fontSize;
  pdf.x = tx;
  pdf.y = ty;
  if (s.empty()) return;
  cairo_move_to(cr, tx, ty + pdf.ascent);
  cairo_show_text(cr, s.c_str());
}

}  // namespace report

#pragma once
// Table cells of the PDF report, drawn on the open page of a PdfWriter whose origin is the
// top-left corner, y growing downwards, in points.
#include <cstdint>
#include <string_view>

namespace report {

class PdfWriter;

// The page being drawn plus the writer's "current position": the left and top of the last text
// drawn, and the selected font. The page-break rule of the report reads `y`. Does not own `writer`.
struct PdfCanvas {
  PdfWriter* writer = nullptr;
  int font = 0;        // font index of the writer
  double size = 12;    // points
  double x = 0;
  double y = 0;
};

// Selects font `font` of the writer at `size` points for the following text.
void SelectFont(PdfCanvas& pdf, int font, double size);

// Width of `text` (its advance) in the selected font and size.
double TextWidth(PdfCanvas& pdf, std::string_view text);

// Draws one cell: the rectangle at (x, y) of size w x h filled with (r, g, b) and outlined in
// black with a 0.1 solid line, then `text` in black in the selected font, its left edge at
//   align 5: x + w/2 - tw/2 (centred)   align 6: x + w - tw (right)     otherwise: x
// and its top (the ascender line) at
//   valign 2: y + h/2 - fontSize/2       valign 3: y + h - fontSize       otherwise: y
// where tw is the text width in the selected font. `fontSize` only moves the text vertically; it
// never changes the font. Leaves the current position at the text's left/top. Reports no
// errors; malformed UTF-8 is drawn with replacement characters.
void RectFillColor(PdfCanvas& pdf, std::string_view text, int fontSize, double x, double y,
                   double w, double h, std::uint8_t r, std::uint8_t g, std::uint8_t b, int align,
                   int valign);

// The left edge of a text of width `tw` in a cell at x of width w, by RectFillColor's `align`.
inline double AlignedX(double x, double w, double tw, int align) {
  if (align == 5) return x + w / 2 - tw / 2;
  if (align == 6) return x + w - tw;
  return x;
}

// The top of a text in a cell at y of height h, by RectFillColor's `valign`.
inline double AlignedY(double y, double h, int fontSize, int valign) {
  if (valign == 2) return y + h / 2 - fontSize / 2.0;
  if (valign == 3) return y + h - fontSize;
  return y;
}

}  // namespace report

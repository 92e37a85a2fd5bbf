#pragma once
// Table cells of the PDF report, drawn with cairo on a page whose origin is the top-left corner,
// y growing downwards, in points.
#include <cstdint>
#include <string_view>

typedef struct _cairo cairo_t;
typedef struct _cairo_font_face cairo_font_face_t;

namespace report {

// A cairo context plus the writer's "current position": the left and top of the last text
// drawn. The page-break rule of the report reads `y`. Does not own `cr`.
struct PdfCanvas {
  cairo_t* cr = nullptr;
  double ascent = 0;  // ascender of the selected font at its size: text top to baseline
  double x = 0;
  double y = 0;
};

// Selects `face` at `size` points for the following text and records its ascender. Returns
// false (and leaves `error` set to cairo's message) when the font cannot be used at that size.
bool SelectFont(PdfCanvas& pdf, cairo_font_face_t* face, double size, const char** error);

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

}  // namespace report

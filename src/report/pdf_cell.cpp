/*
 * Writes a table cell as PDF operators: the box first, then its text, placed by the selected
 * font's width and ascent.
 */
#include "report/pdf_cell.h"

#include "report/pdf_writer.h"

namespace report {

void SelectFont(PdfCanvas& pdf, int font, double size) {
  pdf.font = font;
  pdf.size = size;
}

double TextWidth(PdfCanvas& pdf, std::string_view text) {
  // The advance is in thousandths of the font size: 2500 at 12 points gives 30 points.
  return pdf.writer->Advance(pdf.font, text) * pdf.size / 1000;
}

void RectFillColor(PdfCanvas& pdf, std::string_view text, int fontSize, double x, double y,
                   double w, double h, std::uint8_t r, std::uint8_t g, std::uint8_t b, int align,
                   int valign) {
  PdfWriter& doc = *pdf.writer;
  doc.Number(r / 255.0);
  doc.Number(g / 255.0);
  doc.Number(b / 255.0);
  doc.content().append("rg 0 0 0 RG 0.1 w [] 0 d ");
  doc.Number(x);
  doc.Number(y);
  doc.Number(w);
  doc.Number(h);
  // Text is painted in the fill colour, so that returns to black once the box is filled.
  doc.content().append("re B 0 0 0 rg\n");

  const double tw = TextWidth(pdf, text);
  pdf.x = AlignedX(x, w, tw, align);
  pdf.y = AlignedY(y, h, fontSize, valign);
  // An empty text has still moved the current position, but writes no text object.
  if (text.empty()) return;
  doc.content().append("BT ");
  doc.SetFont(pdf.font, pdf.size);
  doc.content().append(PdfWriter::kTextFlip);
  doc.Number(pdf.x);
  doc.Number(pdf.y + doc.Ascent(pdf.font) * pdf.size);
  doc.content().append("Tm ");
  doc.AppendText(pdf.font, text);
  doc.content().append("Tj ET\n");
}

}  // namespace report

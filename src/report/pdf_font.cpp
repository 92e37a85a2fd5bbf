/*
 * Checks a text's glyph coverage through PdfFontFile's cached load.
 */
#include "report/pdf_font.h"

#include "report/pdf_font_file.h"

namespace report {

std::vector<char32_t> MissingGlyphs(const std::string& path, std::string_view utf8,
                                    std::string* error) {
  const auto font = PdfFontFile::Load(path, error);
  // Full coverage also returns {} but leaves *error untouched, so pass it in empty.
  if (!font) return {};
  return font->MissingGlyphs(utf8);
}

}  // namespace report

#pragma once
// TrueType fonts for the PDF report, loaded through FreeType and handed to cairo (cairo-ft): the
// report checks with them that both fonts load and can be used at their sizes before it writes
// anything. The document's own glyph lookups and font subsets come from pdf_font_file.h.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

typedef struct _cairo_font_face cairo_font_face_t;

namespace report {

// The two font files of the report, relative to the working directory.
// Title font (the writer's family "simsun"), 24 points.
inline constexpr const char* kTitleFontFile = "static/fonts/三极行楷简体-粗.ttf";
// Table font (family "wts"): caption and header row at 12 points, data rows at 10 points.
inline constexpr const char* kTableFontFile = "static/fonts/MiSans-Medium.ttf";

// A loaded font: one reference to a cairo font face. Movable, not copyable.
class PdfFont {
 public:
  PdfFont() = default;
  ~PdfFont();
  PdfFont(PdfFont&& other) noexcept;
  PdfFont& operator=(PdfFont&& other) noexcept;
  PdfFont(const PdfFont&) = delete;
  PdfFont& operator=(const PdfFont&) = delete;

  cairo_font_face_t* face() const { return face_; }
  explicit operator bool() const { return face_ != nullptr; }

 private:
  friend PdfFont LoadPdfFont(const std::string& path, std::string* error);
  cairo_font_face_t* face_ = nullptr;
};

// Loads the font file at `path` (face 0 of a collection). On failure returns an empty PdfFont and
// sets *error to one line naming the file and the cause (missing file, not a font, no Unicode
// character map). Every call checks the file again; an unchanged file (same device, inode, size
// and modification time) reuses the face loaded before, so repeated exports do not parse the
// font anew. Thread-safe.
PdfFont LoadPdfFont(const std::string& path, std::string* error);

// Code points of `utf8` that the font at `path` cannot draw: no glyph in its Unicode map, or a
// glyph without outline (a space and other blanks are expected to be empty and are not reported).
// Fills *error and returns {} when the file cannot be loaded.
std::vector<char32_t> MissingGlyphs(const std::string& path, std::string_view utf8,
                                    std::string* error);

// Every fixed text of the report per font: the title font prints the task name (any text; the
// check covers Chinese, Latin letters and digits), the table font the caption, the header row,
// serial numbers, readings and times.
inline constexpr std::string_view kTitleFontSample =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_.:()温湿度验证报告冷链任务";
inline constexpr std::string_view kTableFontSample =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz.%℃-:/[]_ "
    "编号温度湿度记录时间提前数据时间段所有数据";

}  // namespace report

#pragma once
// The PDF document writer of the report: pages of the same size whose content streams are built
// by the caller and written, compressed, as soon as each page ends; two TrueType fonts embedded
// at the end as subsets (CIDFontType2 with Identity-H codes equal to the glyph ids of the font
// file and a ToUnicode map per font).
//
// Coordinates: every content stream starts by flipping the y axis, so drawing operators take
// points from the top-left corner of the page, y growing downwards. Text objects must therefore
// set a text matrix with a negative y scale (see kTextFlip).
//
// Writes go through a buffer to the file; the first failing write is remembered (errno) and
// every later write is skipped, so a full disk is reported once, by Finish.
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "report/pdf_font_file.h"

namespace report {

class PdfWriter {
 public:
  static constexpr int kFonts = 2;           // font 0 is resource /F0, font 1 /F1
  static constexpr const char* kTextFlip = "1 0 0 -1 ";  // the start of a text matrix

  PdfWriter(double page_width, double page_height, std::shared_ptr<const PdfFontFile> font0,
            std::shared_ptr<const PdfFontFile> font1);
  ~PdfWriter();  // closes the file if still open; never removes it
  PdfWriter(const PdfWriter&) = delete;
  PdfWriter& operator=(const PdfWriter&) = delete;

  // Creates the file (never overwriting one) and writes the header. Sets *error on failure.
  bool Open(const std::string& path, std::string* error);

  // Starts a page: the content stream is empty but for the axis flip.
  void BeginPage();
  // Compresses the page's content and writes it with its page object.
  void EndPage();
  bool page_open() const { return page_open_; }
  int pages() const { return static_cast<int>(page_objects_.size()); }

  // The content stream of the open page. Callers append operators to it.
  std::string& content() { return content_; }
  // Appends `v` rounded to 6 decimals, without trailing zeros, then a space.
  void Number(double v);
  // Appends a number given in millionths, then a space.
  void Micro(std::int64_t micro);
  // `v` in millionths, rounded to the nearest, exact ties to even (as printf's "%f" rounds);
  // values that are not finite or beyond 1e12 count as 0.
  static std::int64_t ToMicro(double v) {
    if (!(v < 1e12 && v > -1e12)) return 0;
    // Adding and taking away 1.5 * 2^52 rounds to an integer in the current (nearest-even) mode.
    constexpr double kRound = 6755399441055744.0;
    const double m = v * 1e6 + kRound;
    return static_cast<std::int64_t>(m - kRound);
  }
  // Appends "/Fn size Tf " and records that the page uses font n.
  void SetFont(int font, double size);

  // Appends `utf8` as a literal string of two-byte glyph codes, "(...)", and returns its
  // advance in thousandths of the font size. Malformed bytes are drawn as U+FFFD each.
  double AppendText(int font, std::string_view utf8);
  // The advance of `utf8` in thousandths of the font size, as AppendText would draw it.
  double Advance(int font, std::string_view utf8);
  // Ascender and descender per point of font size.
  double Ascent(int font) const;
  double Descent(int font) const;

  // The page count, known only at Finish, drawn on pages that are already written: one form
  // XObject (resource /Tot of every page) whose content, written at Finish, draws the count and
  // then `suffix` in font `font` at `size` points, its baseline's left end at the form's origin.
  // Call once, before the first page; without it no page has the resource.
  void UsePageTotal(int font, double size, std::string suffix);
  // Draws the page count on the open page, its baseline's left end at (x, baseline), in the
  // current fill colour. Does nothing without UsePageTotal.
  void DrawPageTotal(double x, double baseline);

  // The document information dictionary (/Info of the trailer), written at Finish when set. Texts
  // are UTF-8 (stored as UTF-16BE with a byte-order mark); creation_date is a PDF date
  // ("D:20240305081502+08'00'").
  struct Info {
    std::string title, subject, author, creation_date;
  };
  void SetInfo(Info info);

  // Writes the fonts, the page tree and the cross-reference table and hands every byte to the
  // file. An open page is ended first. Returns false when any write failed (see write_error).
  bool Finish();
  // errno of the first failed write, else 0.
  int write_error() const { return write_error_; }
  // Closes the file; returns 0 or the errno of the failed close (data that could not be stored).
  int CloseFile();
  // Closes the file without completing the document (the caller removes it).
  void Close();

 private:
  struct Glyph {
    std::uint16_t id = 0;
    double advance = 0;  // thousandths of the font size
    bool known = false;
  };
  struct FontState {
    std::shared_ptr<const PdfFontFile> file;
    std::array<Glyph, 128> ascii{};
    std::unordered_map<char32_t, Glyph> other;
    std::vector<char32_t> unicode;  // per glyph id: the first character drawn with it, 0 if unused
    std::vector<bool> used;
    double scale = 1;  // font units to thousandths of the font size
  };

  const Glyph& GlyphOf(FontState& f, char32_t cp);
  void AppendCode(std::uint16_t id);
  void Write(std::string_view bytes);
  void Flush();
  int NewObject();  // reserves an object number
  void BeginObject(int number);
  void WriteStream(int number, std::string_view dict_extra, std::string_view data, bool compress);
  void WriteFont(int index);
  // The steps of WriteFont and Finish, each writing its objects; the ones others point at return the number.
  int WriteFontDescriptor(const PdfFontFile& file, const std::string& name, int program);
  int WriteCidFont(const FontState& f, const std::string& name, int descriptor);
  int WriteToUnicode(const FontState& f);
  void WritePageTotal();
  void WriteResources();
  int WriteInfo();
  void WritePageTree();
  void WriteTrailer(int info_object);

  struct PageDeflater;  // one deflate state for every page: set up once, reset per page

  double page_width_, page_height_;
  std::array<FontState, kFonts> fonts_;
  std::FILE* file_ = nullptr;
  std::string out_;             // bytes not yet handed to the file
  std::uint64_t written_ = 0;   // bytes handed to the file before out_
  int write_error_ = 0;
  std::vector<std::uint64_t> offsets_;  // per object number; [0] unused
  std::vector<int> page_objects_;
  std::string content_;
  std::vector<unsigned char> packed_;
  std::unique_ptr<PageDeflater> deflater_;
  bool page_open_ = false;
  unsigned page_fonts_ = 0;  // bit n: the page uses font n
  int total_object_ = 0;     // the page-count form, 0 when not used
  int total_font_ = 0;
  double total_size_ = 0;
  std::string total_suffix_;
  std::unique_ptr<Info> info_;
};

}  // namespace report

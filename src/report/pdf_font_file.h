#pragma once
// A TrueType font file as the PDF writer needs it: glyph ids and advances per character, the
// metrics the font dictionaries carry, and subsets of the font program holding only the glyphs a
// document uses. The file is mapped read-only; one FreeType face answers the character lookups
// and the checks the report makes before it writes anything (sizes, glyph coverage).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace report {

struct PdfGlyph {
  std::uint16_t id = 0;       // glyph id in the font file (0: the font has no glyph for it)
  std::int32_t advance = 0;   // advance width in font units
};

class PdfFontFile {
 public:
  // Opens the file at `path` (face 0 of a collection). An unchanged file (same device, inode, size
  // and modification time) loaded before is shared. Returns null and sets *error to one line
  // naming the file and the cause, checked in this order: the file is missing or not a regular
  // file, FreeType cannot open it ("FreeType error N"), it has no Unicode character map, it cannot
  // be mapped, it has no TrueType outlines. Thread-safe.
  static std::shared_ptr<const PdfFontFile> Load(const std::string& path, std::string* error);

  ~PdfFontFile();
  PdfFontFile(const PdfFontFile&) = delete;
  PdfFontFile& operator=(const PdfFontFile&) = delete;

  // The glyph of a character and its advance. Thread-safe.
  PdfGlyph Lookup(char32_t cp) const;

  // Whether FreeType can set the font at `points` (72 dpi). False with *error =
  // "font size N: " + the cause when it cannot. Thread-safe.
  bool UsableAt(double points, std::string* error) const;

  // Code points of `utf8` the font cannot draw: no glyph in its Unicode map, or a glyph without
  // outline (a space and an ideographic space are expected to be empty and are not reported).
  // Malformed bytes are skipped. Thread-safe.
  std::vector<char32_t> MissingGlyphs(std::string_view utf8) const;

  int units_per_em() const { return units_per_em_; }
  int ascender() const { return ascender_; }    // font units, positive
  int descender() const { return descender_; }  // font units, negative
  const int* bbox() const { return bbox_; }     // xMin, yMin, xMax, yMax in font units
  int num_glyphs() const { return num_glyphs_; }
  const std::string& postscript_name() const { return postscript_name_; }  // no spaces
  const std::string& family_name() const { return family_name_; }

  // A TrueType program with the glyphs of `used` (indexed by glyph id; glyph 0 and the parts of
  // composite glyphs are always kept) and every other glyph empty, glyph ids unchanged. Returns
  // the whole file's face when its tables cannot be parsed.
  std::string Subset(const std::vector<bool>& used) const;

 private:
  PdfFontFile() = default;
  const unsigned char* data_ = nullptr;  // the mapped file, read by Subset
  std::size_t size_ = 0;
  std::size_t face_offset_ = 0;  // offset table of face 0 (past the header of a collection)
  void* face_ = nullptr;         // FT_Face
  mutable std::mutex mutex_;     // FreeType faces are not safe for concurrent use
  int units_per_em_ = 1000;
  int ascender_ = 0;
  int descender_ = 0;
  int bbox_[4] = {0, 0, 0, 0};
  int num_glyphs_ = 0;
  std::string postscript_name_;
  std::string family_name_;
};

}  // namespace report

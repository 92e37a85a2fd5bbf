#include "report/pdf_font.h"

#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "report/freetype.h"
#include "report/utf8.h"

namespace report {
namespace {

std::string FtErrorText(FT_Error err) {
  const char* s = FT_Error_String(err);  // null unless FreeType was built with error strings
  std::string out = "FreeType error " + std::to_string(err);
  if (s) out += std::string(" (") + s + ")";
  return out;
}

const cairo_user_data_key_t kFtFaceKey{};

void DoneFace(void* face) {
  std::lock_guard lock(FtMutex());
  FT_Done_Face(static_cast<FT_Face>(face));
}

// Opens `path` as a cairo font face that owns its FreeType face. Returns null and sets *error.
cairo_font_face_t* OpenFace(const std::string& path, std::string* error) {
  FT_Face face = nullptr;
  {
    std::lock_guard lock(FtMutex());
    FT_Library lib = FtLibrary(error);
    if (!lib) return nullptr;
    if (FT_Error err = FT_New_Face(lib, path.c_str(), 0, &face)) {
      *error = "font " + path + ": " + FtErrorText(err);
      return nullptr;
    }
    if (FT_Select_Charmap(face, FT_ENCODING_UNICODE) != 0) {
      FT_Done_Face(face);
      *error = "font " + path + ": no Unicode character map";
      return nullptr;
    }
  }
  cairo_font_face_t* ff = cairo_ft_font_face_create_for_ft_face(face, 0);
  // The FreeType face must outlive every cairo object made from it; cairo calls DoneFace when
  // the last of them is gone.
  cairo_status_t st = cairo_font_face_status(ff);
  if (st == CAIRO_STATUS_SUCCESS) st = cairo_font_face_set_user_data(ff, &kFtFaceKey, face, DoneFace);
  if (st != CAIRO_STATUS_SUCCESS) {
    cairo_font_face_destroy(ff);
    DoneFace(face);
    *error = "font " + path + ": " + cairo_status_to_string(st);
    return nullptr;
  }
  return ff;
}

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  bool operator==(const FileId& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

struct CachedFace {
  FileId id;
  cairo_font_face_t* face = nullptr;  // one reference held by the cache
};

std::mutex& CacheMutex() {
  static std::mutex m;
  return m;
}

// Keyed by the path as given; a report uses two paths, so the map stays tiny.
std::map<std::string, CachedFace>& Cache() {
  static auto* cache = new std::map<std::string, CachedFace>();  // never destroyed: see FtLibrary
  return *cache;
}

}  // namespace

PdfFont::~PdfFont() {
  if (face_) cairo_font_face_destroy(face_);
}

PdfFont::PdfFont(PdfFont&& other) noexcept : face_(other.face_) { other.face_ = nullptr; }

PdfFont& PdfFont::operator=(PdfFont&& other) noexcept {
  if (this != &other) {
    if (face_) cairo_font_face_destroy(face_);
    face_ = other.face_;
    other.face_ = nullptr;
  }
  return *this;
}

PdfFont LoadPdfFont(const std::string& path, std::string* error) {
  PdfFont font;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    *error = "font " + path + ": " + std::strerror(errno);
    return font;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "font " + path + ": not a regular file";
    return font;
  }
  const FileId id{st.st_dev, st.st_ino, st.st_size, st.st_mtim};

  std::lock_guard lock(CacheMutex());
  auto& cache = Cache();
  if (auto it = cache.find(path); it != cache.end() && it->second.id == id) {
    font.face_ = cairo_font_face_reference(it->second.face);
    return font;
  }
  cairo_font_face_t* face = OpenFace(path, error);
  if (!face) return font;
  CachedFace& slot = cache[path];
  if (slot.face) cairo_font_face_destroy(slot.face);  // exports still using it keep their reference
  slot = {id, face};
  font.face_ = cairo_font_face_reference(face);
  return font;
}

std::vector<char32_t> MissingGlyphs(const std::string& path, std::string_view utf8,
                                    std::string* error) {
  std::vector<char32_t> missing;
  std::lock_guard lock(FtMutex());
  FT_Library lib = FtLibrary(error);
  if (!lib) return missing;
  FT_Face face = nullptr;
  if (FT_Error err = FT_New_Face(lib, path.c_str(), 0, &face)) {
    *error = "font " + path + ": " + FtErrorText(err);
    return missing;
  }
  if (FT_Select_Charmap(face, FT_ENCODING_UNICODE) != 0) {
    FT_Done_Face(face);
    *error = "font " + path + ": no Unicode character map";
    return missing;
  }
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = 0;
    if (!NextCodePoint(utf8, i, cp)) {
      ++i;
      continue;
    }
    const FT_UInt glyph = FT_Get_Char_Index(face, cp);
    bool drawn = glyph != 0 && FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE) == 0;
    const bool blank = cp == U' ' || cp == 0x3000;
    if (drawn && !blank) {
      drawn = face->glyph->format == FT_GLYPH_FORMAT_OUTLINE && face->glyph->outline.n_points > 0;
    }
    if (!drawn) missing.push_back(cp);
  }
  FT_Done_Face(face);
  return missing;
}

}  // namespace report

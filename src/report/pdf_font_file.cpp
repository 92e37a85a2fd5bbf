#include "report/pdf_font_file.h"

#include <fcntl.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_TRUETYPE_TABLES_H
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "report/utf8.h"

namespace report {
namespace {

// The process's one FreeType library. FreeType wants FT_New_Face and FT_Done_Face of one library
// serialised: hold FtMutex() around them. The library lives until the process ends, so a font
// file released late, from any thread, can still close its face.
std::mutex& FtMutex() {
  static std::mutex m;
  return m;
}

// The library, made on first use; null with the cause in *error when FreeType cannot start.
FT_Library FtLibrary(std::string* error) {
  static FT_Library lib = nullptr;
  static FT_Error init_error = 0;
  static std::once_flag once;
  std::call_once(once, [] { init_error = FT_Init_FreeType(&lib); });
  if (init_error) {
    *error = "FreeType init failed (error " + std::to_string(init_error) + ")";
    return nullptr;
  }
  return lib;
}

std::string FtErrorText(FT_Error err) {
  const char* s = FT_Error_String(err);  // null unless FreeType was built with error strings
  std::string out = "FreeType error " + std::to_string(err);
  if (s) out += std::string(" (") + s + ")";
  return out;
}

std::uint32_t U32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint16_t U16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
void Put32(std::string& s, std::size_t at, std::uint32_t v) {
  s[at] = static_cast<char>(v >> 24);
  s[at + 1] = static_cast<char>(v >> 16);
  s[at + 2] = static_cast<char>(v >> 8);
  s[at + 3] = static_cast<char>(v);
}
void Append32(std::string& s, std::uint32_t v) {
  s.append(4, '\0');
  Put32(s, s.size() - 4, v);
}
void Append16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}

std::uint32_t Checksum(std::string_view table) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 4 <= table.size(); i += 4) sum += U32(reinterpret_cast<const unsigned char*>(table.data() + i));
  if (i < table.size()) {
    unsigned char last[4] = {0, 0, 0, 0};
    std::memcpy(last, table.data() + i, table.size() - i);
    sum += U32(last);
  }
  return sum;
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

struct Cached {
  FileId id;
  std::shared_ptr<const PdfFontFile> file;
};

std::string NoSpaces(const char* s) {
  std::string out;
  for (; s && *s; ++s)
    if (*s > ' ' && *s < 0x7f && !std::strchr("()<>[]{}/%#", *s)) out.push_back(*s);
  return out;
}

// A font's tables by tag, each viewing the font file's bytes.
using SfntTables = std::map<std::uint32_t, std::string_view>;

std::uint32_t Tag(const char* t) { return U32(reinterpret_cast<const unsigned char*>(t)); }

const unsigned char* At(std::string_view s, std::size_t at) {
  return reinterpret_cast<const unsigned char*>(s.data() + at);
}

// Reads the table directory at dir; false when it or one of its tables lies outside the file.
bool ReadTables(const unsigned char* base, std::size_t size, std::size_t dir, SfntTables& tables) {
  if (dir + 12 > size) return false;
  const int num_tables = U16(base + dir + 4);
  if (dir + 12 + 16 * static_cast<std::size_t>(num_tables) > size) return false;
  for (int i = 0; i < num_tables; ++i) {
    const unsigned char* rec = base + dir + 12 + 16 * i;
    const std::uint32_t offset = U32(rec + 8), length = U32(rec + 12);
    if (offset > size || length > size - offset) return false;
    tables[U32(rec)] = std::string_view(reinterpret_cast<const char*>(base + offset), length);
  }
  return true;
}

std::string_view FindTable(const SfntTables& tables, const char* t) {
  auto it = tables.find(Tag(t));
  return it == tables.end() ? std::string_view() : it->second;
}

// Where each glyph's outline lies in glyf, after loca (short or long offsets).
struct GlyphLocations {
  std::string_view loca;
  std::string_view glyf;
  bool long_loca = false;

  // An outline out of order or past the table is taken as empty.
  void Range(int gid, std::size_t& begin, std::size_t& end) const {
    if (long_loca) {
      begin = U32(At(loca, 4 * gid));
      end = U32(At(loca, 4 * gid + 4));
    } else {
      begin = 2 * std::size_t{U16(At(loca, 2 * gid))};
      end = 2 * std::size_t{U16(At(loca, 2 * gid + 2))};
    }
    if (end < begin || end > glyf.size()) begin = end = 0;
  }
};

// Calls want(gid) for each component of the composite glyph at glyf[begin, end).
template <typename Want>
void ForEachComponent(std::string_view glyf, std::size_t begin, std::size_t end, Want want) {
  std::size_t p = begin + 10;
  for (;;) {
    if (p + 4 > end) break;
    const std::uint16_t flags = U16(At(glyf, p));
    want(U16(At(glyf, p + 2)));
    p += 4 + ((flags & 0x0001) ? 4 : 2);
    if (flags & 0x0008) p += 2;
    else if (flags & 0x0040) p += 4;
    else if (flags & 0x0080) p += 8;
    if (!(flags & 0x0020)) break;
  }
}

// The glyphs to keep: the used ones, glyph 0 and, transitively, the parts of composites.
std::vector<bool> GlyphsToKeep(const std::vector<bool>& used, int num_glyphs, const GlyphLocations& locations) {
  std::vector<bool> keep(num_glyphs, false);
  std::vector<int> pending;
  auto want = [&](int gid) {
    if (gid >= 0 && gid < num_glyphs && !keep[gid]) {
      keep[gid] = true;
      pending.push_back(gid);
    }
  };
  want(0);
  for (std::size_t g = 0; g < used.size(); ++g)
    if (used[g]) want(static_cast<int>(g));
  while (!pending.empty()) {
    const int gid = pending.back();
    pending.pop_back();
    std::size_t begin, end;
    locations.Range(gid, begin, end);
    if (end - begin < 10 || static_cast<std::int16_t>(U16(At(locations.glyf, begin))) >= 0) continue;
    ForEachComponent(locations.glyf, begin, end, want);
  }
  return keep;
}

// glyf and loca (long offsets) with every glyph not kept empty.
void SubsetGlyphs(const std::vector<bool>& keep, const GlyphLocations& locations, std::string& new_glyf,
                  std::string& new_loca) {
  const int num_glyphs = static_cast<int>(keep.size());
  new_loca.reserve(4 * (num_glyphs + 1));
  for (int gid = 0; gid < num_glyphs; ++gid) {
    Append32(new_loca, static_cast<std::uint32_t>(new_glyf.size()));
    if (!keep[gid]) continue;
    std::size_t begin, end;
    locations.Range(gid, begin, end);
    new_glyf.append(locations.glyf.data() + begin, end - begin);
    new_glyf.append((4 - new_glyf.size() % 4) % 4, '\0');
  }
  Append32(new_loca, static_cast<std::uint32_t>(new_glyf.size()));
}

// head for the subset: long loca, and the checksum adjustment cleared until the font is whole.
std::string SubsetHead(std::string_view head) {
  std::string new_head(head);
  Put32(new_head, 8, 0);
  new_head[50] = 0;
  new_head[51] = 1;
  return new_head;
}

// hmtx with the metrics of unused glyphs zeroed (they compress to nothing).
std::string SubsetMetrics(std::string_view hmtx, std::string_view hhea, const std::vector<bool>& keep) {
  std::string new_hmtx(hmtx);
  const int num_glyphs = static_cast<int>(keep.size());
  const int long_metrics = U16(At(hhea, 34));
  for (int gid = 0; gid < num_glyphs; ++gid) {
    if (keep[gid]) continue;
    const std::size_t at = gid < long_metrics ? 4 * std::size_t(gid)
                                              : 4 * std::size_t(long_metrics) + 2 * std::size_t(gid - long_metrics);
    const std::size_t n = gid < long_metrics ? 4 : 2;
    if (at + n <= new_hmtx.size()) std::memset(new_hmtx.data() + at, 0, n);
  }
  return new_hmtx;
}

// The font file: directory, then the tables in tag order, each padded to 4 bytes, and head's
// checksum adjustment over the whole.
std::string AssembleFont(const std::map<std::uint32_t, std::string>& out) {
  std::string font;
  const auto n = static_cast<std::uint16_t>(out.size());
  std::uint16_t entry_selector = 0;
  while ((2u << entry_selector) <= n) ++entry_selector;
  const std::uint16_t search_range = static_cast<std::uint16_t>(16u << entry_selector);
  Append32(font, 0x00010000);
  Append16(font, n);
  Append16(font, search_range);
  Append16(font, entry_selector);
  Append16(font, static_cast<std::uint16_t>(n * 16 - search_range));
  std::size_t offset = 12 + 16 * std::size_t{n};
  for (const auto& [t, bytes] : out) {
    Append32(font, t);
    Append32(font, Checksum(bytes));
    Append32(font, static_cast<std::uint32_t>(offset));
    Append32(font, static_cast<std::uint32_t>(bytes.size()));
    offset += (bytes.size() + 3) / 4 * 4;
  }
  std::size_t head_at = 0;
  for (const auto& [t, bytes] : out) {
    if (t == Tag("head")) head_at = font.size();
    font += bytes;
    font.append((4 - font.size() % 4) % 4, '\0');
  }
  Put32(font, head_at + 8, 0xB1B0AFBAu - Checksum(font));
  return font;
}

// Maps the font program itself, for the subsets; null with the cause in *error.
const unsigned char* MapFontFile(const std::string& path, std::size_t* size, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "font " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat fst {};
  if (fstat(fd, &fst) != 0 || fst.st_size < 12) {
    close(fd);
    *error = "font " + path + ": not a font file";
    return nullptr;
  }
  void* map = mmap(nullptr, static_cast<std::size_t>(fst.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    *error = "font " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  *size = static_cast<std::size_t>(fst.st_size);
  return static_cast<const unsigned char*>(map);
}

}  // namespace

PdfFontFile::~PdfFontFile() {
  if (face_) {
    std::lock_guard lock(FtMutex());
    FT_Done_Face(static_cast<FT_Face>(face_));
  }
  if (data_) munmap(const_cast<unsigned char*>(data_), size_);
}

std::shared_ptr<const PdfFontFile> PdfFontFile::Load(const std::string& path, std::string* error) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    *error = "font " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "font " + path + ": not a regular file";
    return nullptr;
  }
  const FileId id{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  static std::mutex cache_mutex;
  static auto* cache = new std::map<std::string, Cached>();  // never destroyed, like the library
  std::lock_guard cache_lock(cache_mutex);
  if (auto it = cache->find(path); it != cache->end() && it->second.id == id) return it->second.file;

  std::shared_ptr<PdfFontFile> font(new PdfFontFile());
  // FreeType opens the file by its name, so a file it cannot read is reported with its own error.
  FT_Face face = nullptr;
  {
    std::lock_guard lock(FtMutex());
    FT_Library lib = FtLibrary(error);
    if (!lib) return nullptr;
    if (FT_Error err = FT_New_Face(lib, path.c_str(), 0, &face)) {
      *error = "font " + path + ": " + FtErrorText(err);
      return nullptr;
    }
    font->face_ = face;
    if (FT_Select_Charmap(face, FT_ENCODING_UNICODE) != 0) {
      *error = "font " + path + ": no Unicode character map";
      return nullptr;
    }
  }

  font->data_ = MapFontFile(path, &font->size_, error);
  if (!font->data_) return nullptr;
  if (std::memcmp(font->data_, "ttcf", 4) == 0 && font->size_ >= 16) font->face_offset_ = U32(font->data_ + 12);

  if (!FT_IS_SFNT(face) || face->units_per_EM == 0) {
    *error = "font " + path + ": no Unicode character map";
    return nullptr;
  }
  // The document embeds TrueType outlines (glyf); fonts with other outlines are refused.
  FT_ULong glyf_length = 0;
  if (FT_Load_Sfnt_Table(face, FT_MAKE_TAG('g', 'l', 'y', 'f'), 0, nullptr, &glyf_length) != 0 ||
      glyf_length == 0) {
    *error = "font " + path + ": no TrueType outlines";
    return nullptr;
  }
  font->units_per_em_ = face->units_per_EM;
  font->ascender_ = face->ascender;
  font->descender_ = face->descender;
  font->bbox_[0] = static_cast<int>(face->bbox.xMin);
  font->bbox_[1] = static_cast<int>(face->bbox.yMin);
  font->bbox_[2] = static_cast<int>(face->bbox.xMax);
  font->bbox_[3] = static_cast<int>(face->bbox.yMax);
  font->num_glyphs_ = static_cast<int>(face->num_glyphs);
  font->postscript_name_ = NoSpaces(FT_Get_Postscript_Name(face));
  if (font->postscript_name_.empty()) font->postscript_name_ = NoSpaces(face->family_name);
  if (font->postscript_name_.empty()) font->postscript_name_ = "Font";
  font->family_name_ = face->family_name ? face->family_name : "";

  (*cache)[path] = {id, font};  // exports still using an older file keep their reference
  return font;
}

bool PdfFontFile::UsableAt(double points, std::string* error) const {
  std::lock_guard lock(mutex_);
  // Character size in 26.6 fixed point, rounded to the nearest 1/64 point.
  const auto size = static_cast<FT_F26Dot6>(points * 64.0 + .5);
  const FT_Error err = FT_Set_Char_Size(static_cast<FT_Face>(face_), size, size, 0, 0);
  if (err == 0) return true;
  *error = "font size " + std::to_string(static_cast<int>(points)) + ": " +
           (err == FT_Err_Out_Of_Memory ? "out of memory" : "error occurred in libfreetype");
  return false;
}

std::vector<char32_t> PdfFontFile::MissingGlyphs(std::string_view utf8) const {
  std::vector<char32_t> missing;
  std::lock_guard lock(mutex_);
  auto face = static_cast<FT_Face>(face_);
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
  return missing;
}

PdfGlyph PdfFontFile::Lookup(char32_t cp) const {
  std::lock_guard lock(mutex_);
  auto face = static_cast<FT_Face>(face_);
  PdfGlyph g;
  g.id = static_cast<std::uint16_t>(FT_Get_Char_Index(face, cp));
  FT_Fixed advance = 0;
  if (FT_Get_Advance(face, g.id, FT_LOAD_NO_SCALE, &advance) == 0) g.advance = static_cast<std::int32_t>(advance);
  return g;
}

std::string PdfFontFile::Subset(const std::vector<bool>& used) const {
  auto whole = [this] { return std::string(reinterpret_cast<const char*>(data_), size_); };
  SfntTables tables;
  if (!ReadTables(data_, size_, face_offset_, tables)) return whole();
  const std::string_view head = FindTable(tables, "head"), maxp = FindTable(tables, "maxp"),
                         loca = FindTable(tables, "loca"), glyf = FindTable(tables, "glyf"),
                         hhea = FindTable(tables, "hhea"), hmtx = FindTable(tables, "hmtx");
  if (head.size() < 54 || maxp.size() < 6 || hhea.size() < 36 || glyf.empty() || loca.empty())
    return whole();
  const int num_glyphs = U16(At(maxp, 4));
  const GlyphLocations locations{loca, glyf, U16(At(head, 50)) != 0};
  if (loca.size() < static_cast<std::size_t>(num_glyphs + 1) * (locations.long_loca ? 4 : 2)) return whole();

  const std::vector<bool> keep = GlyphsToKeep(used, num_glyphs, locations);
  std::string new_glyf, new_loca;
  SubsetGlyphs(keep, locations, new_glyf, new_loca);

  std::map<std::uint32_t, std::string> out;  // sorted by tag, as the directory must be
  out[Tag("head")] = SubsetHead(head);
  out[Tag("hhea")] = std::string(hhea);
  out[Tag("maxp")] = std::string(maxp);
  out[Tag("loca")] = new_loca;
  out[Tag("glyf")] = new_glyf;
  if (!hmtx.empty()) out[Tag("hmtx")] = SubsetMetrics(hmtx, hhea, keep);
  for (const char* t : {"cvt ", "fpgm", "prep", "OS/2"})
    if (std::string_view s = FindTable(tables, t); !s.empty()) out[Tag(t)] = std::string(s);
  return AssembleFont(out);
}

}  // namespace report

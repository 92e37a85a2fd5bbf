/*
 * Builds a PDF in one forward pass: drawing calls collect operators in content_, EndPage packs
 * them into a stream object, and finished objects gather in out_, which goes to the disk in large
 * blocks. BeginObject notes where each object starts, and those offsets become the cross-reference
 * table at the end. Fonts, resource dictionaries, the page tree and the page-count form depend on
 * the glyphs used or the number of pages, so Finish writes them after the last page; pages can
 * refer to them earlier because their object numbers are reserved beforehand. The expected order
 * is Open, the pages, Finish, then CloseFile; UsePageTotal has to come before the first
 * DrawPageTotal.
 */
#include "report/pdf_writer.h"

#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "report/utf8.h"

namespace report {
namespace {

// Object numbers fixed before the first page: the catalog, the page tree, one resource
// dictionary per combination of the two fonts (bit n: font n) and the two fonts.
constexpr int kCatalog = 1;
// Several of these numbers are also spelled out in string literals ("1 0 R", "2 0 R", "7 0 R", "8
// 0 R"), so changing one means changing those too.
constexpr int kPageTree = 2;
constexpr int kResources = 3;  // + font mask, 3 to 6
constexpr int kFontObject = 7;  // + font index, 7 and 8
// The constructor sizes offsets_ to this, so NewObject hands out 9 first and never a fixed number.
constexpr int kFirstFree = 9;

// Flushes the buffer to the file beyond this size.
constexpr std::size_t kFlushAt = 1 << 18;
// Page contents are highly repetitive; the fastest level already packs them about eightfold.
constexpr int kPageCompression = 1;
// WriteStream uses this level for any stream with extra dictionary entries, so the ToUnicode maps
// and the page-count form get it as well as the font programs.
constexpr int kFontCompression = 6;

// Digits are produced last to first, so they fill the buffer from its end. The do-while makes 0
// come out as "0", and the longest 64-bit value, 20 digits, fits.
void AppendUnsigned(std::string& out, std::uint64_t v) {
  char buf[24];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  out.append(p, buf + sizeof buf - p);
}

// Writes a count of millionths as a plain decimal, since PDF numbers have no exponent form.
// Trailing zeros are dropped: 1250000 gives "1.25", -500000 gives "-0.5" and 3000000 gives "3".
void AppendMicro(std::string& out, std::int64_t micro) {
  if (micro < 0) {
    out.push_back('-');
    micro = -micro;
  }
  const auto whole = static_cast<std::uint64_t>(micro / 1000000);
  auto frac = static_cast<std::uint32_t>(micro % 1000000);
  AppendUnsigned(out, whole);
  if (frac) {
    int digits = 6;
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    char buf[8];
    // Filling from the right keeps the zeros after the point: 50000 is reduced to 5 with two
    // digits left, which yields "05" and so "0.05".
    for (int i = digits - 1; i >= 0; --i) {
      buf[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    out.push_back('.');
    out.append(buf, digits);
  }
}

void AppendNumber(std::string& out, double v) { AppendMicro(out, PdfWriter::ToMicro(v)); }

void AppendHex16(std::string& out, std::uint32_t v) {
  static const char kHex[] = "0123456789ABCDEF";
  out.push_back(kHex[(v >> 12) & 15]);
  out.push_back(kHex[(v >> 8) & 15]);
  out.push_back(kHex[(v >> 4) & 15]);
  out.push_back(kHex[v & 15]);
}

// The UTF-16BE code units of a character, as hex digits.
void AppendUtf16Hex(std::string& out, char32_t cp) {
  if (cp >= 0x10000) {
    // Characters beyond 16 bits become a surrogate pair: U+1F600 leaves 0xF600, whose upper bits
    // give D83D and whose low ten bits give DE00.
    cp -= 0x10000;
    AppendHex16(out, 0xD800 + (cp >> 10));
    AppendHex16(out, 0xDC00 + (cp & 0x3FF));
  } else {
    AppendHex16(out, cp);
  }
}

}  // namespace

// Setting up a deflate state costs far more than packing a page's few kilobytes (large tables
// allocated and cleared), so the pages share one.
struct PdfWriter::PageDeflater {
  z_stream z{};
  bool ready = false;
  PageDeflater() { ready = deflateInit(&z, kPageCompression) == Z_OK; }
  ~PageDeflater() {
    if (ready) deflateEnd(&z);
  }
  // Packs `data` into `out`; false when zlib fails.
  bool Pack(std::string_view data, std::vector<unsigned char>& out, std::size_t& size) {
    // The reset starts an independent stream but keeps the allocated tables. If the initial setup
    // failed, every call returns false and WriteStream stores the page unpacked.
    if (!ready || deflateReset(&z) != Z_OK) return false;
    // With room for the worst case, a single deflate call can finish the stream. The vector is
    // therefore larger than the result, which is why the real length comes back through `size`.
    out.resize(deflateBound(&z, static_cast<uLong>(data.size())));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) return false;
    size = out.size() - z.avail_out;
    return true;
  }
};

// Both font files must be non-null, as they are read here at once. A zero in `unicode` means that
// no character has been recorded for that glyph. `scale` turns font units into thousandths of the
// font size: at 2048 units per em, an advance of 1024 becomes 500.
PdfWriter::PdfWriter(double page_width, double page_height, std::shared_ptr<const PdfFontFile> font0,
                     std::shared_ptr<const PdfFontFile> font1)
    : page_width_(page_width), page_height_(page_height) {
  fonts_[0].file = std::move(font0);
  fonts_[1].file = std::move(font1);
  for (FontState& f : fonts_) {
    f.unicode.assign(f.file->num_glyphs(), 0);
    f.used.assign(f.file->num_glyphs(), false);
    f.scale = 1000.0 / f.file->units_per_em();
  }
  offsets_.assign(kFirstFree, 0);
  content_.reserve(1 << 15);
}

PdfWriter::~PdfWriter() { Close(); }

// Bytes still in out_ are not written, so a document is complete only if Finish ran first. The
// result of fclose is dropped here; CloseFile is the variant that reports it.
void PdfWriter::Close() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

// Returns 0 or an errno value. Closing can fail even after every write succeeded, so a caller that
// needs to know the file is whole has to check this as well as Finish. The pointer is cleared in
// either case because a stream may not be used after fclose.
int PdfWriter::CloseFile() {
  if (!file_) return 0;
  const int rc = std::fclose(file_);
  file_ = nullptr;
  return rc == 0 ? 0 : (errno ? errno : EIO);
}

bool PdfWriter::Open(const std::string& path, std::string* error) {
  // "x": create the file, never overwrite one (names are unique; a clash must not destroy or,
  // on a later failure, remove someone else's file).
  file_ = std::fopen(path.c_str(), "wbx");
  if (!file_) {
    *error = "create " + path + ": " + std::strerror(errno);
    return false;
  }
  std::setvbuf(file_, nullptr, _IONBF, 0);  // out_ is the buffer
  // The slack above the flush threshold lets appends between two size checks run past it without a
  // reallocation.
  out_.reserve(kFlushAt + (1 << 16));
  // The comment line with four bytes above 127 marks the file as binary for tools that would
  // otherwise treat it as text.
  Write("%PDF-1.5\n%\xE2\xE3\xCF\xD3\n");
  return true;
}

// After a failed write, later buffers are discarded but written_ keeps counting, so callers can go
// on drawing without checks. The first error stays in write_error_ and makes Finish return false.
void PdfWriter::Flush() {
  if (out_.empty()) return;
  if (!write_error_ && file_ && std::fwrite(out_.data(), 1, out_.size(), file_) != out_.size())
    write_error_ = errno ? errno : EIO;
  written_ += out_.size();
  out_.clear();
}

void PdfWriter::Write(std::string_view bytes) {
  out_.append(bytes);
  if (out_.size() >= kFlushAt) Flush();
}

// The number is the index into offsets_. It can be reserved long before the object is written, but
// the object must be written before the trailer, or its table entry would keep offset 0.
int PdfWriter::NewObject() {
  offsets_.push_back(0);
  return static_cast<int>(offsets_.size() - 1);
}

void PdfWriter::BeginObject(int number) {
  // The position in the file is what has been flushed plus what is still buffered, so it has to be
  // taken before the object's header is appended.
  offsets_[number] = written_ + out_.size();
  AppendUnsigned(out_, static_cast<std::uint64_t>(number));
  out_.append(" 0 obj\n");
}

// Writes one complete stream object. An empty `dict_extra` selects the shared page deflater,
// anything else a separate compress2 call; if packing fails, the data is stored as it is and no
// filter is named.
void PdfWriter::WriteStream(int number, std::string_view dict_extra, std::string_view data,
                            bool compress) {
  std::string_view body = data;
  if (compress && dict_extra.empty()) {  // a page
    if (!deflater_) deflater_ = std::make_unique<PageDeflater>();
    std::size_t packed_size = 0;
    if (deflater_->Pack(data, packed_, packed_size))
      body = std::string_view(reinterpret_cast<const char*>(packed_.data()), packed_size);
    else
      compress = false;
  } else if (compress) {
    uLongf packed_size = compressBound(static_cast<uLong>(data.size()));
    packed_.resize(packed_size);
    if (compress2(packed_.data(), &packed_size, reinterpret_cast<const Bytef*>(data.data()),
                  static_cast<uLong>(data.size()), kFontCompression) == Z_OK) {
      body = std::string_view(reinterpret_cast<const char*>(packed_.data()), packed_size);
    } else {
      compress = false;
    }
  }
  // The object starts only after packing, because /Length stands ahead of the data and must give
  // the packed size. The line break before "endstream" is not counted in it.
  BeginObject(number);
  out_.append("<</Length ");
  AppendUnsigned(out_, body.size());
  if (compress) out_.append("/Filter/FlateDecode");
  out_.append(dict_extra);
  out_.append(">>\nstream\n");
  Write(body);
  Write("\nendstream\nendobj\n");
}

void PdfWriter::BeginPage() {
  if (page_open_) EndPage();
  page_open_ = true;
  page_fonts_ = 0;
  content_.clear();
  // Flips the page so that drawing code measures y downwards from the top edge: on a page 842
  // high, y = 100 lands at 742 in PDF coordinates. Text is mirrored by this too and needs a text
  // matrix that flips it back.
  content_.append("1 0 0 -1 0 ");
  AppendNumber(content_, page_height_);
  content_.append(" cm\n");
}

// Writes the contents first and then the page object that refers to them. Page objects are listed
// in the order pages end, which becomes the reading order in the page tree.
void PdfWriter::EndPage() {
  if (!page_open_) return;
  page_open_ = false;
  const int contents = NewObject();
  WriteStream(contents, {}, content_, true);
  const int page = NewObject();
  page_objects_.push_back(page);
  BeginObject(page);
  out_.append("<</Type/Page/Parent 2 0 R/MediaBox[0 0 ");
  AppendNumber(out_, page_width_);
  out_.push_back(' ');
  AppendNumber(out_, page_height_);
  out_.append("]/Resources ");
  // The font mask picks the dictionary: no font gives object 3, font 0 alone 4, font 1 alone 5 and
  // both 6.
  AppendUnsigned(out_, kResources + page_fonts_);
  out_.append(" 0 R/Contents ");
  AppendUnsigned(out_, static_cast<std::uint64_t>(contents));
  out_.append(" 0 R>>\nendobj\n");
  if (out_.size() >= kFlushAt) Flush();
}

void PdfWriter::Number(double v) {
  AppendNumber(content_, v);
  content_.push_back(' ');
}

void PdfWriter::Micro(std::int64_t micro) {
  AppendMicro(content_, micro);
  content_.push_back(' ');
}

// Besides emitting the operator, this records the font in the page's mask. Text drawn with a font
// not set this way on the same page would find no such name in the page's resources.
void PdfWriter::SetFont(int font, double size) {
  page_fonts_ |= 1u << font;
  content_.append(font == 0 ? "/F0 " : "/F1 ");
  AppendNumber(content_, size);
  content_.append(" Tf ");
}

// Looks a character up in the font once and caches the result, in an array for ASCII and in
// `other` for the rest. The first lookup also marks the glyph for the subset. When two characters
// share a glyph, the one seen first is what ToUnicode will report.
const PdfWriter::Glyph& PdfWriter::GlyphOf(FontState& f, char32_t cp) {
  Glyph* g;
  if (cp < 128) {
    g = &f.ascii[cp];
  } else {
    g = &f.other[cp];
  }
  if (!g->known) {
    const PdfGlyph found = f.file->Lookup(cp);
    g->id = found.id;
    g->advance = found.advance * f.scale;
    g->known = true;
    if (found.id < f.used.size()) {
      f.used[found.id] = true;
      if (f.unicode[found.id] == 0) f.unicode[found.id] = cp;  // glyph 0 too: a missing character
    }
  }
  return *g;
}

namespace {

// Calls fn with each code point of utf8; a byte that starts no valid sequence reads as U+FFFD.
template <class Fn>
inline void ForEachCodePoint(std::string_view utf8, Fn&& fn) {
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    char32_t cp = b;
    if (b < 0x80) {
      ++i;
    } else if (!NextCodePoint(utf8, i, cp)) {
      // Moving on by a byte after a failed decode keeps the loop advancing on damaged text.
      cp = 0xFFFD;
      ++i;
    }
    fn(cp);
  }
}

}  // namespace

// The width is in thousandths of the font size, so 2500 at size 10 means 25 units on the page.
// Measuring goes through GlyphOf, so measured text joins the font subset even if it is never
// drawn.
double PdfWriter::Advance(int font, std::string_view utf8) {
  FontState& f = fonts_[font];
  double sum = 0;
  ForEachCodePoint(utf8, [&](char32_t cp) { sum += GlyphOf(f, cp).advance; });
  return sum;
}

void PdfWriter::AppendCode(std::uint16_t id) {
  // Two bytes per glyph inside a literal string: the delimiters, the backslash and the line-end
  // bytes are escaped (a bare CR would be read as a line end and turned into LF).
  for (const unsigned char c : {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)}) {
    // The high byte goes first, as Identity-H expects. Either byte can collide with syntax: glyph
    // 0x0128 ends in 0x28, which is "(", and is written with a backslash before it.
    switch (c) {
      case '(': content_.append("\\("); break;
      case ')': content_.append("\\)"); break;
      case '\\': content_.append("\\\\"); break;
      case '\r': content_.append("\\r"); break;
      case '\n': content_.append("\\n"); break;
      default: content_.push_back(static_cast<char>(c));
    }
  }
}

// Appends only the string operand; the caller supplies the text matrix before it and the show
// operator after it. The returned width uses the same units as Advance and saves a second pass
// over the text.
double PdfWriter::AppendText(int font, std::string_view utf8) {
  FontState& f = fonts_[font];
  double sum = 0;
  content_.push_back('(');
  ForEachCodePoint(utf8, [&](char32_t cp) {
    const Glyph& g = GlyphOf(f, cp);
    AppendCode(g.id);
    sum += g.advance;
  });
  content_.push_back(')');
  return sum;
}

// A fraction of the font size; multiply by the size to get page units.
double PdfWriter::Ascent(int font) const {
  return static_cast<double>(fonts_[font].file->ascender()) / fonts_[font].file->units_per_em();
}

double PdfWriter::Descent(int font) const {
  return static_cast<double>(fonts_[font].file->descender()) / fonts_[font].file->units_per_em();
}

namespace {

// A subset tag of six capitals, from the glyphs kept, so different subsets get different names.
std::string SubsetTag(int index, const std::vector<bool>& used) {
  // Only the font index and the glyph ids enter the hash, so the same text in the same font gives
  // the same tag on every run.
  std::uint32_t hash = 2166136261u ^ static_cast<std::uint32_t>(index);
  for (std::size_t g = 0; g < used.size(); ++g)
    if (used[g]) hash = (hash ^ static_cast<std::uint32_t>(g)) * 16777619u;
  std::string name;
  for (int i = 0; i < 6; ++i) {
    name.push_back(static_cast<char>('A' + hash % 26));
    hash = hash / 26 + (hash % 7) * 104729u;
  }
  return name;
}

}  // namespace

// Must run after the last text is drawn or measured, since the set of used glyphs is final here.
// Both fonts are written even if one was never used, because the resource dictionaries refer to
// both. The parts come first so that their numbers are known when the font object, at its fixed
// number, refers to them.
void PdfWriter::WriteFont(int index) {
  FontState& f = fonts_[index];
  const PdfFontFile& file = *f.file;
  const std::string name = SubsetTag(index, f.used) + "+" + file.postscript_name();

  const int program = NewObject();
  {
    const std::string subset = file.Subset(f.used);
    // /Length1 is the size of the font program before packing, while /Length, added by
    // WriteStream, is the size after it.
    std::string extra = "/Length1 ";
    AppendUnsigned(extra, subset.size());
    WriteStream(program, extra, subset, true);
  }
  const int descriptor = WriteFontDescriptor(file, name, program);
  const int cid_font = WriteCidFont(f, name, descriptor);
  const int to_unicode = WriteToUnicode(f);

  std::string& o = out_;
  BeginObject(kFontObject + index);
  o.append("<</Type/Font/Subtype/Type0/BaseFont/" + name + "/Encoding/Identity-H/DescendantFonts[");
  AppendUnsigned(o, static_cast<std::uint64_t>(cid_font));
  o.append(" 0 R]/ToUnicode ");
  AppendUnsigned(o, static_cast<std::uint64_t>(to_unicode));
  o.append(" 0 R>>\nendobj\n");
  if (out_.size() >= kFlushAt) Flush();
}

int PdfWriter::WriteFontDescriptor(const PdfFontFile& file, const std::string& name, int program) {
  // Font descriptors use a 1000-unit em. The division cuts off the fraction: 1900 at 2048 units
  // per em gives 927.
  auto scaled = [&](int v) { return static_cast<long>(v * 1000L / file.units_per_em()); };
  const int descriptor = NewObject();
  BeginObject(descriptor);
  std::string& o = out_;
  o.append("<</Type/FontDescriptor/FontName/" + name + "/Flags 4/FontBBox[");
  for (int i = 0; i < 4; ++i) {
    if (i) o.push_back(' ');
    AppendNumber(o, static_cast<double>(scaled(file.bbox()[i])));
  }
  o.append("]/ItalicAngle 0/Ascent ");
  AppendNumber(o, static_cast<double>(scaled(file.ascender())));
  o.append("/Descent ");
  AppendNumber(o, static_cast<double>(scaled(file.descender())));
  o.append("/CapHeight ");
  AppendNumber(o, static_cast<double>(scaled(file.ascender())));
  o.append("/StemV 80/FontFile2 ");
  AppendUnsigned(o, static_cast<std::uint64_t>(program));
  o.append(" 0 R>>\nendobj\n");
  return descriptor;
}

// The identity map means that the codes in the page strings are glyph ids of the full font, so
// Subset has to keep the glyph numbering unchanged.
int PdfWriter::WriteCidFont(const FontState& f, const std::string& name, int descriptor) {
  std::string& o = out_;
  const int cid_font = NewObject();
  BeginObject(cid_font);
  o.append("<</Type/Font/Subtype/CIDFontType2/BaseFont/" + name +
           "/CIDSystemInfo<</Registry(Adobe)/Ordering(Identity)/Supplement 0>>/FontDescriptor ");
  AppendUnsigned(o, static_cast<std::uint64_t>(descriptor));
  o.append(" 0 R/CIDToGIDMap/Identity/W[");
  // Widths of the glyphs drawn, in runs of consecutive glyph ids: "first [w w ...]".
  std::vector<double> width_of(f.used.size(), 0);
  // Widths are gathered from the glyph cache, so no second font lookup is needed. Characters that
  // share a glyph write to the same slot.
  for (const auto& g : f.ascii)
    if (g.known) width_of[g.id] = g.advance;
  for (const auto& [cp, g] : f.other) width_of[g.id] = g.advance;
  // If glyphs 3, 4 and 7 are used with widths 500, 600 and 250, the result is "3[500 600]7[250]".
  // The inner loop advances the same index, so each run is written once.
  for (std::size_t g = 0; g < f.used.size();) {
    if (!f.used[g]) {
      ++g;
      continue;
    }
    AppendUnsigned(o, g);
    o.push_back('[');
    for (bool first = true; g < f.used.size() && f.used[g]; ++g, first = false) {
      if (!first) o.push_back(' ');
      AppendNumber(o, width_of[g]);
    }
    o.push_back(']');
  }
  o.append("]>>\nendobj\n");
  return cid_font;
}

// The ToUnicode map: each glyph drawn to the character it was drawn for, in blocks of 100.
int PdfWriter::WriteToUnicode(const FontState& f) {
  // This map is what lets a viewer copy and search the text, as the page strings hold only glyph
  // ids.
  std::string cmap =
      "/CIDInit/ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo<</Registry(Adobe)/Ordering(UCS)/Supplement 0>>def\n"
      "/CMapName/Adobe-Identity-UCS def\n/CMapType 2 def\n"
      "1 begincodespacerange\n<0000><FFFF>\nendcodespacerange\n";
  std::vector<std::uint16_t> mapped;
  for (std::size_t g = 0; g < f.unicode.size(); ++g)
    if (f.unicode[g]) mapped.push_back(static_cast<std::uint16_t>(g));
  // A bfchar block may hold at most 100 entries, so 250 glyphs are written as blocks of 100, 100
  // and 50.
  for (std::size_t i = 0; i < mapped.size(); i += 100) {
    const std::size_t n = std::min<std::size_t>(100, mapped.size() - i);
    AppendUnsigned(cmap, n);
    cmap.append(" beginbfchar\n");
    for (std::size_t k = i; k < i + n; ++k) {
      cmap.push_back('<');
      AppendHex16(cmap, mapped[k]);
      cmap.append("><");
      AppendUtf16Hex(cmap, f.unicode[mapped[k]]);
      cmap.append(">\n");
    }
    cmap.append("endbfchar\n");
  }
  cmap.append("endcmap\nCMapName currentdict/CMap defineresource pop\nend\nend\n");
  const int to_unicode = NewObject();
  WriteStream(to_unicode, "/Type/CMap", cmap, true);
  return to_unicode;
}

// Only the first call counts. It reserves the object number now, so pages can show the form while
// the page count is still unknown; Finish fills it in.
void PdfWriter::UsePageTotal(int font, double size, std::string suffix) {
  if (total_object_) return;
  total_object_ = NewObject();
  total_font_ = font;
  total_size_ = size;
  total_suffix_ = std::move(suffix);
}

// Does nothing without a prior UsePageTotal or outside a page. The position is in the page's
// flipped coordinates, and the q/Q pair keeps the shift from affecting later drawing.
void PdfWriter::DrawPageTotal(double x, double baseline) {
  if (!total_object_ || !page_open_) return;
  content_.append("q 1 0 0 1 ");
  AppendNumber(content_, x);
  content_.push_back(' ');
  AppendNumber(content_, baseline);
  content_.append(" cm /Tot Do Q\n");
}

void PdfWriter::SetInfo(Info info) { info_ = std::make_unique<Info>(std::move(info)); }

namespace {

// A text string of the document information: UTF-16BE with a byte-order mark, as hex digits.
void AppendInfoText(std::string& out, std::string_view utf8) {
  out.append("<FEFF");
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = 0;
    if (!NextCodePoint(utf8, i, cp)) {
      cp = 0xFFFD;
      ++i;
    }
    AppendUtf16Hex(out, cp);
  }
  out.push_back('>');
}

}  // namespace

// The order matters: the page-count form can add glyphs, so it precedes the fonts, and the trailer
// comes last because it lists the offset of every object. The file stays open afterwards; the
// result tells only whether all writes up to here succeeded.
bool PdfWriter::Finish() {
  if (!file_) return false;
  if (page_open_) EndPage();
  if (total_object_) WritePageTotal();
  for (int i = 0; i < kFonts; ++i) WriteFont(i);
  WriteResources();
  const int info_object = WriteInfo();
  WritePageTree();
  BeginObject(kCatalog);
  out_.append("<</Type/Catalog/Pages 2 0 R>>\nendobj\n");
  WriteTrailer(info_object);
  Flush();
  return write_error_ == 0;
}

// The page-count form, now that the count is known.
void PdfWriter::WritePageTotal() {
  // The form draws in the pages' flipped space: a text matrix with a negative y scale, the
  // baseline at the origin. Its glyphs join the font subset written below.
  content_.clear();
  // The last page has already been ended, so content_ is free to serve as scratch space for the
  // form.
  content_.append("BT ");
  SetFont(total_font_, total_size_);
  content_.append(kTextFlip);
  content_.append("0 0 Tm ");
  const double advance =
      AppendText(total_font_, std::to_string(page_objects_.size()) + total_suffix_) * total_size_ / 1000;
  content_.append("Tj ET");
  // The box clips the form, so it leaves a margin around the text. In flipped space negative y is
  // above the baseline: size 10 and a text width of 40 give [0 -20 50 10].
  std::string dict = "/Type/XObject/Subtype/Form/BBox[0 ";
  AppendNumber(dict, -2 * total_size_);
  dict.push_back(' ');
  AppendNumber(dict, advance + total_size_);
  dict.push_back(' ');
  AppendNumber(dict, total_size_);
  dict.append("]/Resources<</Font<<");
  // The form names its own font, so DrawPageTotal need not add that font to the page's mask.
  dict.append(total_font_ == 0 ? "/F0 7 0 R" : "/F1 8 0 R");
  dict.append(">>>>");
  WriteStream(total_object_, dict, content_, true);
  content_.clear();
}

// One resource dictionary for each set of fonts a page may use.
void PdfWriter::WriteResources() {
  // All four dictionaries are written, used or not, since their numbers are fixed. Each also lists
  // the page-count form when there is one, so any page can show it.
  for (unsigned mask = 0; mask < 4; ++mask) {
    BeginObject(kResources + static_cast<int>(mask));
    out_.append("<</Font<<");
    if (mask & 1) out_.append("/F0 7 0 R");
    if (mask & 2) out_.append("/F1 8 0 R");
    out_.append(">>");
    if (total_object_) {
      out_.append("/XObject<</Tot ");
      AppendUnsigned(out_, static_cast<std::uint64_t>(total_object_));
      out_.append(" 0 R>>");
    }
    out_.append(">>\nendobj\n");
  }
}

// The document information, when there is any: its object number, else 0.
int PdfWriter::WriteInfo() {
  // Zero is never a real object number here, and WriteTrailer takes it as the sign to leave out
  // /Info.
  if (!info_) return 0;
  const int info_object = NewObject();
  BeginObject(info_object);
  out_.append("<</Title");
  AppendInfoText(out_, info_->title);
  out_.append("/Subject");
  AppendInfoText(out_, info_->subject);
  out_.append("/Author");
  AppendInfoText(out_, info_->author);
  out_.append("/CreationDate(");
  for (const char c : info_->creation_date)  // a PDF date is ASCII; anything else is left out
    if (c >= 0x20 && c < 0x7F && c != '(' && c != ')' && c != '\\') out_.push_back(c);
  out_.append(")>>\nendobj\n");
  return info_object;
}

// The tree is flat, with every page a direct child of object 2. The size check inside the loop
// keeps the buffer bounded for documents with very many pages.
void PdfWriter::WritePageTree() {
  BeginObject(kPageTree);
  out_.append("<</Type/Pages/Count ");
  AppendUnsigned(out_, page_objects_.size());
  out_.append("/Kids[");
  for (std::size_t i = 0; i < page_objects_.size(); ++i) {
    if (i) out_.push_back(' ');
    AppendUnsigned(out_, static_cast<std::uint64_t>(page_objects_[i]));
    out_.append(" 0 R");
    if (out_.size() >= kFlushAt) Flush();
  }
  out_.append("]>>\nendobj\n");
}

// The cross-reference table and the trailer.
void PdfWriter::WriteTrailer(int info_object) {
  // Taken before "xref" is appended, because startxref must point at that word.
  const std::uint64_t xref_at = written_ + out_.size();
  out_.append("xref\n0 ");
  AppendUnsigned(out_, offsets_.size());
  out_.append("\n0000000000 65535 f \n");
  // The index is the object number. One section starting at 0 is enough because NewObject leaves
  // no gaps.
  for (std::size_t i = 1; i < offsets_.size(); ++i) {
    char line[21];
    // Readers find an entry by multiplying, so each must be exactly 20 bytes: ten digits, a space,
    // five digits, a space, "n", a space and the line break. The 21st byte of the buffer holds the
    // terminator, which is not copied.
    std::snprintf(line, sizeof line, "%010llu 00000 n \n", static_cast<unsigned long long>(offsets_[i]));
    out_.append(line, 20);
    if (out_.size() >= kFlushAt) Flush();
  }
  out_.append("trailer\n<</Size ");
  // /Size is one more than the highest object number, which is the length of offsets_ with its
  // unused entry 0.
  AppendUnsigned(out_, offsets_.size());
  out_.append("/Root 1 0 R");
  if (info_object) {
    out_.append("/Info ");
    AppendUnsigned(out_, static_cast<std::uint64_t>(info_object));
    out_.append(" 0 R");
  }
  out_.append(">>\nstartxref\n");
  AppendUnsigned(out_, xref_at);
  out_.append("\n%%EOF\n");
}

}  // namespace report

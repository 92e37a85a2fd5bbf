#include "http/form.h"

#include <cstdint>

#include "util/text.h"

namespace http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Value of n hex digits at text[pos], or -1.
long HexAt(std::string_view text, size_t pos, size_t n) {
  if (pos + n > text.size()) return -1;
  long v = 0;
  for (size_t i = 0; i < n; ++i) {
    const int d = HexValue(text[pos + i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string_view Trim(std::string_view s, std::string_view chars = " \t") {
  const size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// Splits a header value into "; "-separated parameters, honouring quoted strings, and calls
// fn(name, value) for each "name=value" (value unquoted). The first item (the type) is passed with
// an empty value.
template <typename Fn>
void ForEachParam(std::string_view v, Fn fn) {
  size_t pos = 0;
  while (pos <= v.size()) {
    // Find the end of this item: a ';' outside quotes.
    size_t end = pos;
    bool quoted = false;
    while (end < v.size()) {
      const char c = v[end];
      if (quoted && c == '\\' && end + 1 < v.size()) {
        end += 2;
        continue;
      }
      if (c == '"') quoted = !quoted;
      else if (c == ';' && !quoted) break;
      ++end;
    }
    const std::string_view item = Trim(v.substr(pos, end - pos));
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      fn(item, std::string());
    } else {
      const std::string_view name = Trim(item.substr(0, eq));
      std::string_view raw = Trim(item.substr(eq + 1));
      std::string value;
      if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
        raw = raw.substr(1, raw.size() - 2);
        for (size_t i = 0; i < raw.size(); ++i) {
          if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
          value += raw[i];
        }
      } else {
        value.assign(raw);
      }
      fn(name, value);
    }
    if (end >= v.size()) break;
    pos = end + 1;
  }
}

// True when a delimiter ending at pos is a real one: "--" or blanks up to a line end follow.
bool DelimiterEnds(std::string_view body, size_t pos) {
  if (body.substr(pos, 2) == "--") return true;
  while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
  return body.substr(pos, 2) == "\r\n";
}

// The position just after the first delimiter, which starts the body or a line after a preamble.
bool FindFirstDelimiter(std::string_view body, const std::string& delim, size_t& pos) {
  if (body.substr(0, delim.size()) == delim) {
    pos = delim.size();
    return true;
  }
  std::string line_delim = "\r\n" + delim;
  const size_t at = body.find(line_delim);
  if (at == std::string_view::npos) return false;
  pos = at + line_delim.size();
  return true;
}

// Takes the part's name and file name from a Content-Disposition value (its first item is the type).
void ReadDisposition(std::string_view value, FormPart& part, bool& named) {
  bool first = true;
  ForEachParam(value, [&](std::string_view pname, const std::string& pvalue) {
    if (first) {
      first = false;
      return;
    }
    if (util::AsciiIEquals(pname, "name")) {
      part.name = pvalue;
      named = true;
    } else if (util::AsciiIEquals(pname, "filename")) {
      part.filename = pvalue;
    }
  });
}

// Applies each "Name: value" line of a part's headers; lines without a colon are skipped.
void ReadPartHeaderLines(std::string_view head, FormPart& part, bool& named) {
  size_t lp = 0;
  while (lp <= head.size()) {
    size_t le = head.find("\r\n", lp);
    if (le == std::string_view::npos) le = head.size();
    const std::string_view line = head.substr(lp, le - lp);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view name = Trim(line.substr(0, colon));
      const std::string_view value = Trim(line.substr(colon + 1));
      if (util::AsciiIEquals(name, "Content-Disposition")) {
        ReadDisposition(value, part, named);
      } else if (util::AsciiIEquals(name, "Content-Type")) {
        part.content_type.assign(value);
      }
    }
    if (le == head.size()) break;
    lp = le + 2;
  }
}

// Reads the part headers from pos up to the empty line and sets where the content begins. False
// when the empty line is missing, before the end of the body or before the next delimiter.
bool ReadPartHead(std::string_view body, size_t pos, const std::string& next_delim, FormPart& part, bool& named,
                  size_t& content_begin) {
  const size_t head_end = body.find("\r\n\r\n", pos);
  if (body.substr(pos, 2) == "\r\n") {  // a part without headers
    content_begin = pos + 2;
    return true;
  }
  if (head_end == std::string_view::npos) return false;
  const size_t early = body.find(next_delim, pos);
  if (early != std::string_view::npos && early < head_end) return false;  // header end missing
  ReadPartHeaderLines(body.substr(pos, head_end - pos), part, named);
  content_begin = head_end + 4;
  return true;
}

// The part ends at the next line that is a delimiter: the boundary followed by "--" or by
// optional blanks and a line end. The boundary text alone inside the content does not end it.
size_t FindPartEnd(std::string_view body, size_t content_begin, const std::string& next_delim) {
  size_t content_end = body.find(next_delim, content_begin);
  while (content_end != std::string_view::npos && !DelimiterEnds(body, content_end + next_delim.size()))
    content_end = body.find(next_delim, content_end + 1);
  return content_end;
}

}  // namespace

std::string DecodeUrl(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 1 < text.size() && (text[i + 1] == 'u' || text[i + 1] == 'U')) {
        const long cp = HexAt(text, i + 2, 4);
        if (cp >= 0) {
          AppendUtf8(out, static_cast<uint32_t>(cp));
          i += 5;
          continue;
        }
      } else {
        const long b = HexAt(text, i + 1, 2);
        if (b >= 0) {
          out += static_cast<char>(b);
          i += 2;
          continue;
        }
      }
      out += c;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

void ParseQuery(std::string_view text, ParamMap& out) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('&', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view pair = Trim(text.substr(pos, end - pos), " ");
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      const std::string_view name = pair.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      if (!name.empty()) out.emplace(DecodeUrl(name, true), DecodeUrl(value, true));
    }
    if (end == text.size()) break;
    pos = end + 1;
  }
}

std::string MultipartBoundary(std::string_view content_type) {
  std::string boundary;
  bool multipart = false;
  bool first = true;
  ForEachParam(content_type, [&](std::string_view name, const std::string& value) {
    if (first) {
      multipart = util::AsciiIEquals(name, "multipart/form-data");
      first = false;
      return;
    }
    if (util::AsciiIEquals(name, "boundary") && boundary.empty()) boundary = value;
  });
  if (!multipart) return "";
  return boundary;
}

bool ParseMultipart(std::string_view body, std::string_view boundary, std::vector<FormPart>& out) {
  if (boundary.empty()) return false;
  std::string delim = "--";
  delim.append(boundary);
  size_t pos;
  if (!FindFirstDelimiter(body, delim, pos)) return false;
  const std::string next_delim = "\r\n" + delim;

  for (;;) {
    // After a delimiter: "--" closes the body; otherwise optional blanks and a line end.
    if (body.substr(pos, 2) == "--") return true;
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return false;
    pos += 2;

    FormPart part;
    bool named = false;
    size_t content_begin;
    if (!ReadPartHead(body, pos, next_delim, part, named, content_begin)) return false;
    const size_t content_end = FindPartEnd(body, content_begin, next_delim);
    if (content_end == std::string_view::npos) return false;
    if (named) {
      part.content.assign(body.substr(content_begin, content_end - content_begin));
      out.push_back(std::move(part));
    }
    pos = content_end + next_delim.size();
  }
}

}  // namespace http

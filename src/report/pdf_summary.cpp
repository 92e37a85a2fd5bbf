#include "report/pdf_summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string_view>

#include "report/utf8.h"
#include "task/figures.h"
#include "util/time.h"

namespace report {
namespace {

constexpr double kPageW = 595.28;
constexpr double kPageBottom = 841.89 - 40;
constexpr PdfRgb kBlack{0, 0, 0};
constexpr PdfRgb kGrey{0.45, 0.45, 0.45};
constexpr PdfRgb kGrid{0.86, 0.86, 0.86};
constexpr PdfRgb kHeaderFill{0.92, 0.92, 0.92};
constexpr PdfRgb kLimit{0.85, 0.1, 0.1};
constexpr PdfRgb kEvent{0.1, 0.3, 0.85};

// Ten well-separated colours; further series take evenly spaced hues.
PdfRgb SeriesColour(size_t i, size_t n) {
  static constexpr PdfRgb kBase[] = {{0.12, 0.47, 0.71}, {1.0, 0.5, 0.05},  {0.17, 0.63, 0.17}, {0.84, 0.15, 0.16},
                                     {0.58, 0.4, 0.74},  {0.55, 0.34, 0.29}, {0.89, 0.47, 0.76}, {0.5, 0.5, 0.5},
                                     {0.74, 0.74, 0.13}, {0.09, 0.75, 0.81}};
  if (n <= std::size(kBase)) return kBase[i];
  const double h = std::fmod(i * 0.618033988749895, 1.0) * 6;  // golden-ratio hue walk
  const double s = 0.75, v = (i % 2) ? 0.7 : 0.9;
  const int k = static_cast<int>(h);
  const double f = h - k, p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
  switch (k % 6) {
    case 0: return {v, t, p};
    case 1: return {q, v, p};
    case 2: return {p, v, t};
    case 3: return {p, q, v};
    case 4: return {t, p, v};
    default: return {v, p, q};
  }
}

std::string Num(double v, int decimals = 2) {
  if (!std::isfinite(v)) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string Int(int64_t v) { return std::to_string(v); }

void Centred(PdfPageCanvas& c, double cx, double baseline, PdfFontId f, double size, PdfRgb rgb, const std::string& t) {
  c.Text(cx - c.TextWidth(f, size, t) / 2, baseline, f, size, rgb, t);
}

void Line(PdfPageCanvas& c, double x0, double y0, double x1, double y1, double w, PdfRgb rgb, double dash = 0) {
  c.MoveTo(x0, y0);
  c.LineTo(x1, y1);
  c.Stroke(w, rgb, dash);
}

// "3-05 08:00" within a few days, "2022-3-05" for steps of a day or more.
std::string TickLabel(int64_t t, int64_t step) {
  const std::string text = CurveTimeText(t);  // "2022-3-05 08:00:00"
  const size_t dash = text.find('-');
  const size_t space = text.find(' ');
  if (step >= 86400) return text.substr(0, space);
  std::string hm = text.substr(space + 1, 5);
  if (step < 60) hm = text.substr(space + 1, 8);
  return text.substr(dash + 1, space - dash - 1) + " " + hm;
}

// A moment marked on a chart's time axis (the event's start and end): a vertical line and a label.
struct TimeMark {
  int64_t t;  // seconds on the curves' time line
  std::string label;
};

struct ChartSpec {
  std::string title;
  double top;  // page y of the plot area's top
  double height;
  const std::vector<Curve>* curves;
  std::optional<double> lo_limit, hi_limit;
  std::vector<TimeMark> marks;
};

// A chart's plot area on the page and the times and values it spans.
struct ChartPlot {
  double x0, x1, y0, y1;
  int64_t t_from, t_to;
  double lo, hi;

  double X(int64_t t) const { return x0 + (x1 - x0) * double(t - t_from) / double(t_to - t_from); }
  double Y(double v) const { return y1 - (y1 - y0) * (v - lo) / (hi - lo); }
};

// Ranges over every point and limit, and the marks' times; t_from > t_to when there are no points.
void ChartRanges(const ChartSpec& spec, ChartPlot& p) {
  p.t_from = std::numeric_limits<int64_t>::max();
  p.t_to = std::numeric_limits<int64_t>::min();
  p.lo = std::numeric_limits<double>::infinity();
  p.hi = -p.lo;
  for (const auto& curve : *spec.curves)
    for (const auto& [t, v] : curve.points) {
      p.t_from = std::min(p.t_from, t);
      p.t_to = std::max(p.t_to, t);
      p.lo = std::min(p.lo, double(v));
      p.hi = std::max(p.hi, double(v));
    }
  for (const auto& lim : {spec.lo_limit, spec.hi_limit})
    if (lim) {
      p.lo = std::min(p.lo, *lim);
      p.hi = std::max(p.hi, *lim);
    }
  // The marks lie on the time axis even outside the readings.
  if (p.t_from <= p.t_to)
    for (const auto& m : spec.marks) {
      p.t_from = std::min(p.t_from, m.t);
      p.t_to = std::max(p.t_to, m.t);
    }
}

void DrawFrame(PdfPageCanvas& c, const ChartPlot& p) {
  c.MoveTo(p.x0, p.y0);
  c.LineTo(p.x1, p.y0);
  c.LineTo(p.x1, p.y1);
  c.LineTo(p.x0, p.y1);
  c.LineTo(p.x0, p.y0);
  c.Stroke(0.6, kGrey);
}

// Widens a single moment or a single value to a span, then the values to the outer ticks.
std::vector<double> WidenToTicks(ChartPlot& p) {
  if (p.t_to == p.t_from) {
    p.t_from -= 60;
    p.t_to += 60;
  }
  if (p.hi - p.lo < 1e-9) {
    p.lo -= 1;
    p.hi += 1;
  }
  auto yticks = ValueTicks(p.lo, p.hi, 8);
  p.lo = std::min(p.lo, yticks.front());
  p.hi = std::max(p.hi, yticks.back());
  return yticks;
}

void DrawGrid(PdfPageCanvas& c, const ChartPlot& p, const std::vector<double>& yticks, PdfFontId f) {
  for (double v : yticks) {
    const double y = p.Y(v);
    Line(c, p.x0, y, p.x1, y, 0.3, kGrid);
    const std::string label = Num(v, std::fabs(v - std::round(v)) < 1e-9 ? 0 : 1);
    c.Text(p.x0 - 4 - c.TextWidth(f, 7, label), y + 2.5, f, 7, kBlack, label);
  }
  const auto xticks = TimeTicks(p.t_from, p.t_to, 6);
  const int64_t step = xticks.size() >= 2 ? xticks[1] - xticks[0] : 86400;
  for (int64_t t : xticks) {
    const double x = p.X(t);
    Line(c, x, p.y0, x, p.y1, 0.3, kGrid);
    Line(c, x, p.y1, x, p.y1 + 3, 0.6, kGrey);
    Centred(c, x, p.y1 + 12, f, 7, kBlack, TickLabel(t, step));
  }
}

void DrawCurves(PdfPageCanvas& c, const ChartPlot& p, const std::vector<Curve>& curves) {
  const size_t n = curves.size();
  for (size_t i = 0; i < n; ++i) {
    const auto pts = Thin(curves[i].points, p.t_from, p.t_to, static_cast<int>(p.x1 - p.x0));
    if (pts.empty()) continue;
    c.MoveTo(p.X(pts[0].first), p.Y(pts[0].second));
    for (size_t k = 1; k < pts.size(); ++k) c.LineTo(p.X(pts[k].first), p.Y(pts[k].second));
    if (pts.size() == 1) c.LineTo(p.X(pts[0].first) + 1, p.Y(pts[0].second));
    c.Stroke(0.8, SeriesColour(i, n));
  }
}

// The limit lines, each labelled at its right end, and the marked moments.
void DrawLimitsAndMarks(PdfPageCanvas& c, const ChartPlot& p, const ChartSpec& spec, PdfFontId f) {
  for (const auto& [lim, label] : {std::make_pair(spec.lo_limit, std::string("下限 ")),
                                   std::make_pair(spec.hi_limit, std::string("上限 "))}) {
    if (!lim) continue;
    const double y = p.Y(*lim);
    Line(c, p.x0, y, p.x1, y, 1, kLimit, 4);
    const std::string text = label + Num(*lim, 1);
    c.Text(p.x1 - c.TextWidth(f, 7, text) - 2, y - 2, f, 7, kLimit, text);
  }

  for (size_t i = 0; i < spec.marks.size(); ++i) {
    const double x = p.X(spec.marks[i].t);
    Line(c, x, p.y0, x, p.y1, 1, kEvent, 3);
    // Labels at the top, the second one lower when the lines stand close together.
    const double tw = c.TextWidth(f, 7, spec.marks[i].label);
    const double lx = std::min(x + 2, p.x1 - tw - 2);
    c.Text(lx, p.y0 + 9 + (i % 2) * 9, f, 7, kEvent, spec.marks[i].label);
  }
}

// Legend: a short line and the serial number per series, in rows under the time labels.
void DrawLegend(PdfPageCanvas& c, const ChartPlot& p, const std::vector<Curve>& curves, PdfFontId f) {
  const size_t n = curves.size();
  double lx = p.x0, ly = p.y1 + 28;
  for (size_t i = 0; i < n; ++i) {
    const std::string& name = curves[i].name;
    const double w = 18 + c.TextWidth(f, 8, name) + 12;
    if (lx + w > p.x1 && lx > p.x0) {
      lx = p.x0;
      ly += 12;
    }
    Line(c, lx, ly - 3, lx + 14, ly - 3, 2, SeriesColour(i, n));
    c.Text(lx + 18, ly, f, 8, kBlack, name);
    lx += w;
  }
}

// One chart: frame, grid and ticks, curves, limit lines, legend below.
void DrawChart(PdfPageCanvas& c, const ChartSpec& spec) {
  ChartPlot p;
  p.x0 = 62;
  p.x1 = kPageW - 30;
  p.y0 = spec.top;
  p.y1 = spec.top + spec.height;
  const PdfFontId f = PdfFontId::kTable;
  Centred(c, (p.x0 + p.x1) / 2, p.y0 - 10, f, 11, kBlack, spec.title);
  ChartRanges(spec, p);
  DrawFrame(c, p);
  if (p.t_from > p.t_to) {
    Centred(c, (p.x0 + p.x1) / 2, (p.y0 + p.y1) / 2, f, 10, kGrey, "无数据");
    return;
  }
  const std::vector<double> yticks = WidenToTicks(p);
  DrawGrid(c, p, yticks, f);
  DrawCurves(c, p, *spec.curves);
  DrawLimitsAndMarks(c, p, spec, f);
  DrawLegend(c, p, *spec.curves, f);
}

}  // namespace

std::vector<int64_t> TimeTicks(int64_t from, int64_t to, int max_ticks) {
  static constexpr int64_t kSteps[] = {60,    120,   300,   600,    900,    1800,   3600,    7200,
                                       10800, 21600, 43200, 86400,  172800, 604800, 1209600, 2592000};
  std::vector<int64_t> out;
  if (to < from || max_ticks < 1) return out;
  int64_t step = kSteps[std::size(kSteps) - 1];
  for (int64_t s : kSteps)
    if ((to - from) / s + 1 <= max_ticks) {
      step = s;
      break;
    }
  while ((to - from) / step + 1 > max_ticks) step *= 2;
  for (int64_t t = (from + step - 1) / step * step; t <= to; t += step) out.push_back(t);
  return out;
}

std::vector<double> ValueTicks(double lo, double hi, int max_ticks) {
  std::vector<double> out;
  if (!(hi > lo) || max_ticks < 2) return {lo, hi};
  const double raw = (hi - lo) / (max_ticks - 1);
  const double mag = std::pow(10, std::floor(std::log10(raw)));
  double step = mag * 10;
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * mag >= raw) {
      step = m * mag;
      break;
    }
  const double first = std::floor(lo / step) * step;
  for (double v = first; v < hi + step * 0.999; v += step) out.push_back(std::round(v / step) * step);
  return out;
}

std::vector<std::pair<int64_t, float>> Thin(const std::vector<std::pair<int64_t, float>>& points, int64_t from,
                                            int64_t to, int buckets) {
  if (buckets < 1 || points.size() <= static_cast<size_t>(buckets) * 4 || to <= from) return points;
  std::vector<std::pair<int64_t, float>> out;
  size_t i = 0;
  while (i < points.size()) {
    const auto bucket = [&](int64_t t) { return static_cast<int64_t>(double(t - from) / double(to - from) * buckets); };
    const int64_t b = bucket(points[i].first);
    size_t first = i, lo = i, hi = i, last = i;
    for (; i < points.size() && bucket(points[i].first) == b; ++i) {
      if (points[i].second < points[lo].second) lo = i;
      if (points[i].second > points[hi].second) hi = i;
      last = i;
    }
    size_t picks[] = {first, lo, hi, last};
    std::sort(std::begin(picks), std::end(picks));
    size_t prev = points.size();
    for (size_t p : picks)
      if (p != prev) {
        out.push_back(points[p]);
        prev = p;
      }
  }
  return out;
}

namespace {

constexpr double kLeft = 22, kRight = kPageW - 22;  // the summary's text block
constexpr double kHeaderSize = 7, kCellSize = 7.5;
constexpr double kLineStep = 9.5;  // between wrapped lines of a cell
constexpr PdfRgb kFail{0.8, 0.1, 0.1};
constexpr PdfRgb kPass{0.1, 0.5, 0.2};

std::string YesNo(bool v) { return v ? "是" : "否"; }
std::string Seconds(const std::optional<int64_t>& v) { return v ? Int(*v) : "-"; }

struct Column {
  std::string header;  // "\n" breaks it into two lines
  double width = 0;    // 0: as wide as its header and cells need
  bool left = false;   // cells aligned left (long texts) instead of centred
};

// `text` broken into lines no wider than `width` at `size` points: at the last space that fits,
// else between two characters. Never empty.
std::vector<std::string> Wrap(PdfPageCanvas& c, const std::string& text, double size, double width) {
  std::vector<std::string> out;
  std::string line;
  size_t space = std::string::npos;  // in `line`, after the last space
  for (size_t i = 0; i < text.size();) {
    size_t next = i;
    char32_t cp = 0;
    if (!NextCodePoint(text, next, cp)) next = i + 1;
    const std::string ch = text.substr(i, next - i);
    i = next;
    if (ch == "\n") {  // a line break of the text's own
      out.push_back(line);
      line.clear();
      space = std::string::npos;
      continue;
    }
    if (!line.empty() && c.TextWidth(PdfFontId::kTable, size, line + ch) > width) {
      if (ch == " ") {
        out.push_back(line);
        line.clear();
        space = std::string::npos;
        continue;
      }
      if (space != std::string::npos && space > 0) {
        out.push_back(line.substr(0, space - 1));
        line = line.substr(space);
      } else {
        out.push_back(line);
        line.clear();
      }
      space = std::string::npos;
    }
    line += ch;
    if (ch == " ") space = line.size();
  }
  out.push_back(line);
  return out;
}

// Pages of tables and lines, continued on a new page when the next item does not fit.
class SummaryFlow {
 public:
  explicit SummaryFlow(PdfReport& pdf) : pdf_(pdf), c_(&pdf.BeginPage()) {}

  PdfPageCanvas& canvas() { return *c_; }
  double& y() { return y_; }

  void Finish() { pdf_.EndPage(); }

  // Room for `h` more points on this page, or a new page.
  void Need(double h) {
    if (y_ + h <= kPageBottom) return;
    pdf_.EndPage();
    c_ = &pdf_.BeginPage();
    y_ = 40;
  }

  // Lines of text, `step` apart; y() is the top of the next item, here and in every item below.
  void Lines(const std::vector<std::string>& lines, double size = 9, double step = 14) {
    for (const auto& l : lines) {
      Need(step);
      c_->Text(kLeft, y_ + size + 1, PdfFontId::kTable, size, kBlack, l);
      y_ += step;
    }
  }

  // A section title with a rule under it, kept on the page with `after` points of what follows.
  void Heading(const std::string& title, double after = 40) {
    y_ += 8;
    Need(20 + after);
    c_->Text(kLeft, y_ + 10, PdfFontId::kTable, 11, kBlack, title);
    Line(*c_, kLeft, y_ + 14, kRight, y_ + 14, 0.6, kGrey);
    y_ += 22;
  }

  // Label and value pairs, two to a line; a pair too wide for half the line takes a whole one.
  void Pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    const double half = (kRight - kLeft) / 2, size = 8.5, step = 13;
    bool right = false;
    for (const auto& [label, value] : pairs) {
      const std::string text = label + ": " + value;
      const bool wide = c_->TextWidth(PdfFontId::kTable, size, text) > half - 8;
      if (right && wide) {
        y_ += step;
        right = false;
      }
      if (!right) Need(step);
      c_->Text(kLeft + (right ? half : 0), y_ + 9, PdfFontId::kTable, size, kGrey, label + ":");
      const double lw = c_->TextWidth(PdfFontId::kTable, size, label + ": ");
      c_->Text(kLeft + (right ? half : 0) + lw, y_ + 9, PdfFontId::kTable, size, kBlack, value);
      if (wide || right) {
        y_ += step;
        right = false;
      } else {
        right = true;
      }
    }
    if (right) y_ += step;
  }

  // A bordered table; headers may break into two lines at "\n", cells wrap within their column.
  // Columns of width 0 take what their texts need. A table wider than the page is split into
  // parts, each repeating the first `keep` columns; every part repeats its header row on each
  // page it runs over.
  // Rows whose index is set in `struck` have a line drawn through each line of their text.
  void Table(std::vector<Column> cols, const std::vector<std::vector<std::string>>& rows, size_t keep = 0,
             const std::vector<bool>& struck = {}) {
    for (size_t i = 0; i < cols.size(); ++i) {
      if (cols[i].width > 0) continue;
      double w = 0;
      const std::string& h = cols[i].header;
      for (size_t at = 0, end; at <= h.size(); at = end + 1) {
        end = std::min(h.find('\n', at), h.size());
        w = std::max(w, c_->TextWidth(PdfFontId::kTable, kHeaderSize, h.substr(at, end - at)));
      }
      for (const auto& r : rows) {
        if (i >= r.size()) continue;
        for (size_t at = 0, end; at <= r[i].size(); at = end + 1) {
          end = std::min(r[i].find('\n', at), r[i].size());
          w = std::max(w, c_->TextWidth(PdfFontId::kTable, kCellSize, r[i].substr(at, end - at)));
        }
      }
      cols[i].width = std::min(w + 8, 200.0);
    }
    const double room = kRight - kLeft;
    keep = std::min(keep, cols.size());
    double kept = 0;
    for (size_t i = 0; i < keep; ++i) kept += cols[i].width;
    std::vector<std::vector<size_t>> parts;
    for (size_t i = keep; i < cols.size() || parts.empty();) {
      std::vector<size_t> part;
      for (size_t k = 0; k < keep; ++k) part.push_back(k);
      double w = kept;
      while (i < cols.size() && (part.size() == keep || w + cols[i].width <= room)) {
        w += cols[i].width;
        part.push_back(i++);
      }
      parts.push_back(std::move(part));
      if (i >= cols.size()) break;
    }
    for (size_t p = 0; p < parts.size(); ++p) {
      if (p > 0) y_ += 8;
      std::vector<Column> pc;
      for (size_t k : parts[p]) pc.push_back(cols[k]);
      std::vector<std::vector<std::string>> pr;
      for (const auto& r : rows) {
        std::vector<std::string> cells;
        for (size_t k : parts[p]) cells.push_back(k < r.size() ? r[k] : std::string());
        pr.push_back(std::move(cells));
      }
      DrawTable(pc, pr, struck);
    }
  }

 private:
  void DrawTable(const std::vector<Column>& cols, const std::vector<std::vector<std::string>>& rows,
                 const std::vector<bool>& struck) {
    double w = 0;
    bool two_lines = false;
    for (const auto& col : cols) {
      w += col.width;
      if (col.header.find('\n') != std::string::npos) two_lines = true;
    }
    const double left = std::max(10.0, (kPageW - w) / 2);
    const double header_h = two_lines ? 22 : 16;
    auto borders = [&](double h) {
      c_->MoveTo(left, y_);
      c_->LineTo(left + w, y_);
      c_->MoveTo(left, y_ + h);
      c_->LineTo(left + w, y_ + h);
      double x = left;
      for (size_t i = 0; i <= cols.size(); ++i) {
        c_->MoveTo(x, y_);
        c_->LineTo(x, y_ + h);
        if (i < cols.size()) x += cols[i].width;
      }
      c_->Stroke(0.4, kGrey);
      y_ += h;
    };
    auto header = [&] {
      c_->FillRect(left, y_, w, header_h, kHeaderFill);
      double x = left;
      for (const auto& col : cols) {
        const std::string& text = col.header;
        const size_t br = text.find('\n');
        if (br == std::string::npos) {
          Centred(*c_, x + col.width / 2, y_ + header_h / 2 + kHeaderSize * 0.35, PdfFontId::kTable, kHeaderSize,
                  kBlack, text);
        } else {
          Centred(*c_, x + col.width / 2, y_ + header_h / 2 - 1.5, PdfFontId::kTable, kHeaderSize, kBlack,
                  text.substr(0, br));
          Centred(*c_, x + col.width / 2, y_ + header_h / 2 + 7, PdfFontId::kTable, kHeaderSize, kBlack,
                  text.substr(br + 1));
        }
        x += col.width;
      }
      borders(header_h);
    };
    std::vector<std::vector<std::vector<std::string>>> wrapped;
    std::vector<double> heights;
    for (const auto& cells : rows) {
      wrapped.emplace_back();
      size_t n = 1;
      for (size_t i = 0; i < cols.size(); ++i) {
        wrapped.back().push_back(Wrap(*c_, i < cells.size() ? cells[i] : std::string(), kCellSize, cols[i].width - 6));
        n = std::max(n, wrapped.back().back().size());
      }
      heights.push_back(16 + (n - 1) * kLineStep);
    }
    Need(header_h + (heights.empty() ? 16 : heights[0]));
    header();
    for (size_t r = 0; r < wrapped.size(); ++r) {
      if (y_ + heights[r] > kPageBottom) {
        Need(kPageBottom);  // a new page
        header();
      }
      double x = left;
      for (size_t i = 0; i < cols.size(); ++i) {
        const auto& lines = wrapped[r][i];
        for (size_t k = 0; k < lines.size(); ++k) {
          const double base = y_ + 8 + kCellSize * 0.35 + k * kLineStep;
          const double tw = c_->TextWidth(PdfFontId::kTable, kCellSize, lines[k]);
          const double tx = cols[i].left ? x + 3 : x + (cols[i].width - tw) / 2;
          c_->Text(tx, base, PdfFontId::kTable, kCellSize, kBlack, lines[k]);
          if (r < struck.size() && struck[r] && tw > 0)
            Line(*c_, tx, base - kCellSize * 0.3, tx + tw, base - kCellSize * 0.3, 0.6, kBlack);
        }
        x += cols[i].width;
      }
      borders(heights[r]);
    }
  }

  PdfReport& pdf_;
  PdfPageCanvas* c_;
  double y_ = 100;
};

// The event's lines and table.
void DrawEvent(SummaryFlow& flow, const task::StatsResult& stats) {
  const auto& ev = stats.options.event;
  const auto& e = stats.verify.Event;
  const bool power = ev.type == task::StatsEventType::kPower;
  std::vector<std::string> lines;
  if (power) {
    lines.push_back("断电保温测试:  断电 " + e.Start + "   结束 " + (e.End.empty() ? "-" : e.End));
    lines.push_back("保温时间 " + Seconds(e.Hold_s) + " 秒" + (e.Hold_s ? " (" + e.Hold_sn + ")" : "") +
                    "   全部保持在限值内: " + YesNo(e.Held));
  } else {
    lines.push_back("开门测试:  开门 " + e.Start + "   关门 " + e.End);
    lines.push_back("最早超限 " + Seconds(e.Exceed_s) + " 秒" + (e.Exceed_s ? " (" + e.Exceed_sn + ")" : "") +
                    "   最长恢复 " + (e.Recover_s ? Int(*e.Recover_s) + " 秒 (" + e.Recover_sn + ")" : "-") +
                    "   全部恢复: " + YesNo(e.Recovered));
  }
  flow.Heading(power ? "断电测试" : "开门测试", 15 * 2 + 38);
  flow.Lines(lines);
  flow.y() += 4;

  std::vector<Column> cols = {{"SN"}, {"编号"}};
  if (power) {
    cols.push_back({"保温时间(秒)"});
    cols.push_back({"保持在限值内"});
  } else {
    cols.push_back({"超限时间(秒)"});
    cols.push_back({"恢复时间(秒)"});
    cols.push_back({"恢复"});
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& x : stats.Series) {
    if (!x.Event.seen) continue;
    if (power)
      rows.push_back({x.T_sn, Int(x.T_id), Int(x.Event.Hold_s), YesNo(x.Event.Held)});
    else
      rows.push_back({x.T_sn, Int(x.T_id), Seconds(x.Event.Exceed_s), Seconds(x.Event.Recover_s),
                      YesNo(x.Event.Recovered)});
  }
  flow.Table(cols, rows);
}

// "2022-3-05 08:10 (600 秒 (10分))、...", "共 N 处" when the check found more than it lists; "无".
std::string GapsText(const task::SeriesStats& x) {
  if (x.Gaps_total == 0) return "无";
  std::string t;
  for (const auto& g : x.Gaps) {
    if (!t.empty()) t += "、";
    t += g.Time_start + " 起 " + task::DurationText(g.Seconds);
  }
  if (x.Gaps_total > static_cast<int64_t>(x.Gaps.size())) t += " …… 共 " + Int(x.Gaps_total) + " 处";
  return t;
}

// The study's identity, the probes, the criteria with the verdict and where the readings came from.
void DrawIdentity(SummaryFlow& flow, const Summary& s) {
  const auto& stats = s.stats;
  const ReportIdentity& id = s.identity;
  const auto& e = id.extraction;
  std::string window = ExtractionWindowText(e);
  if (e) window += "   (" + e->Time + " 提取 " + Int(e->Rows) + " 条)";
  flow.Pairs({{"任务", s.title},
              {"任务编号", id.T_task_id},
              {"负责人", id.owner},
              {"验证类型", stats.protocol.Study_type.empty() ? "未设定" : stats.protocol.Study_type},
              {"设备分类", ClassText(e)},
              {"提取窗口", window},
              {"数据时段", PeriodText(stats.Series)},
              {"报告生成", id.made},
              {"导出人", id.exporter}});
  if (stats.protocol.CorrectedOrDefault()) flow.Lines({kCorrectedNote});

  flow.Heading("测点 (" + Int(static_cast<int64_t>(stats.Series.size())) + " 个)");
  std::vector<std::vector<std::string>> probes;
  for (size_t i = 0; i < stats.Series.size(); ++i) {
    const auto& x = stats.Series[i];
    std::vector<std::string> row = {Int(static_cast<int64_t>(i + 1)), x.T_sn, Int(x.T_id), Int(x.N),
                                    x.Time_start.empty() ? "-" : x.Time_start, x.Time_end.empty() ? "-" : x.Time_end};
    for (auto& cell : ProbeCalibrationCells(x.Cal, "\n")) row.push_back(std::move(cell));
    probes.push_back(std::move(row));
  }
  std::vector<Column> probe_cols = {{"序号"}, {"SN"}, {"编号"}, {"读数 (条)"}, {"首条记录"}, {"末条记录"}};
  for (const char* h : kProbeCalibrationColumns) probe_cols.push_back({h});
  flow.Table(probe_cols, probes, 3);

  flow.Heading("判定");
  if (stats.criteria.empty()) {
    flow.Lines({"验证方案未设定判定项"});
  } else {
    std::vector<std::vector<std::string>> rows;
    for (const auto& c : stats.criteria)
      rows.push_back({c.Title, c.Limit, c.Value, c.Pass ? task::kVerdictPass : task::kVerdictFail});
    flow.Table({{"判定项", 80}, {"要求", 170, true}, {"实测", 250, true}, {"结论", 51}}, rows);
  }
  flow.y() += 6;
  flow.Need(20);
  const std::string verdict = std::string("结论: ") + stats.Verdict;
  const PdfRgb colour = stats.Verdict == task::kVerdictPass   ? kPass
                        : stats.Verdict == task::kVerdictFail ? kFail
                                                              : kBlack;
  flow.canvas().Text(kLeft, flow.y() + 12, PdfFontId::kTable, 13, colour, verdict);
  flow.y() += 20;

  flow.Heading("数据来源与缺口");
  std::vector<std::vector<std::string>> sources;
  for (const auto& x : stats.Series)
    sources.push_back({x.T_sn, Int(x.T_id), Int(x.Filled), Int(x.Entered), Int(x.Edited), GapsText(x)});
  flow.Table({{"SN"}, {"编号"}, {"补充 (条)"}, {"录入 (条)"}, {"修改 (条)"}, {"缺口", 250, true}}, sources);
}

// The figures, as the catalogue lists them for the reports: the task's as label and value pairs,
// the series' as a table (title over unit in the header).
void DrawFigures(SummaryFlow& flow, const task::StatsResult& r) {
  flow.Heading("统计");
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& f : task::TaskFigures())
    if ((f.use & task::kInReport) && f.shown(r)) pairs.emplace_back(f.title, task::FigureText(f.value(r), f.decimals, f.unit));
  flow.Pairs(pairs);
  flow.y() += 8;

  std::vector<const task::SeriesFigure*> figures;
  for (const auto& f : task::SeriesFigures())
    if ((f.use & task::kInReport) && f.shown(r)) figures.push_back(&f);
  std::vector<Column> cols;
  size_t keep = 0;
  for (const auto* f : figures) {
    cols.push_back({*f->unit ? std::string(f->title) + "\n" + f->unit : std::string(f->title)});
    if (std::string_view(f->key) == "T_sn" || std::string_view(f->key) == "T_id") ++keep;
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& x : r.Series) {
    std::vector<std::string> cells;
    for (const auto* f : figures) cells.push_back(task::FigureText(f->value(r, x), f->decimals));
    rows.push_back(std::move(cells));
  }
  flow.Table(cols, rows, keep);
}

// The signature block: one row per signature (a void one struck through), the record digest now
// and whether the report's data is the record signed; "未签署" alone without signatures.
void DrawSignOff(SummaryFlow& flow, const task::SignOffBlock& b) {
  flow.Heading(kSignOffHeading);
  if (b.signatures.empty()) {
    flow.Lines({kSignOffNone});
  } else {
    std::vector<std::vector<std::string>> rows;
    std::vector<bool> struck;
    for (const auto& line : b.signatures) {
      rows.push_back(SignOffCells(line));
      struck.push_back(line.Void);
    }
    flow.Table({{kSignOffColumns[0], 50},
                {kSignOffColumns[1], 90},
                {kSignOffColumns[2], 90},
                {kSignOffColumns[3], 140},
                {kSignOffColumns[4], 181, true}},
               rows, 0, struck);
    flow.y() += 6;
  }
  flow.Lines({SignOffDigestText(b)});
  if (!b.signatures.empty()) flow.Lines({b.matches ? kSignOffMatches : kSignOffDiffers});
}

}  // namespace

void DrawSummaryPages(PdfReport& pdf, const Summary& s) {
  const auto& stats = s.stats;
  const auto& limits = stats.limits;
  const auto& opt = stats.options;
  const auto& v = stats.verify;

  // The first pages: title, identity, criteria and verdict, sources, figures, the event.
  SummaryFlow flow(pdf);
  PdfPageCanvas* c = &flow.canvas();
  Centred(*c, kPageW / 2, 50, PdfFontId::kTitle, 20, kBlack, s.title);
  Centred(*c, kPageW / 2, 74, PdfFontId::kTable, 12, kBlack, "验证数据报告");
  flow.y() = 88;
  DrawIdentity(flow, s);
  DrawFigures(flow, stats);
  if (opt.event.type != task::StatsEventType::kNone) DrawEvent(flow, stats);
  if (s.signoff) DrawSignOff(flow, *s.signoff);
  flow.Finish();

  // Charts page, the event's start and end marked on both charts.
  std::vector<TimeMark> marks;
  if (opt.event.type != task::StatsEventType::kNone) {
    const bool power = opt.event.type == task::StatsEventType::kPower;
    marks.push_back({opt.event.start.Seconds(), power ? "断电" : "开门"});
    if (v.Event.end) marks.push_back({v.Event.end->Seconds(), power ? "结束" : "关门"});
  }
  c = &pdf.BeginPage();
  DrawChart(*c, ChartSpec{"温度曲线 (℃)", 60, 260, &s.temperature, limits.T_min, limits.T_max, marks});
  DrawChart(*c, ChartSpec{"湿度曲线 (%)", 470, 260, &s.humidity, limits.RH_min, limits.RH_max, marks});
  pdf.EndPage();
}

}  // namespace report

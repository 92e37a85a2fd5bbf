#include "report/pdf_summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace report {
namespace {

constexpr double kPageW = 595.28;
constexpr double kPageBottom = 841.89 - 40;
constexpr PdfRgb kBlack{0, 0, 0};
constexpr PdfRgb kGrey{0.45, 0.45, 0.45};
constexpr PdfRgb kGrid{0.86, 0.86, 0.86};
constexpr PdfRgb kHeaderFill{0.92, 0.92, 0.92};
constexpr PdfRgb kLimit{0.85, 0.1, 0.1};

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

std::string SeriesName(const task::SeriesStats& s) { return s.T_sn + "/" + std::to_string(s.T_id); }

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

struct ChartSpec {
  std::string title;
  double top;  // page y of the plot area's top
  double height;
  const std::vector<Curve>* curves;
  std::optional<double> lo_limit, hi_limit;
};

// One chart: frame, grid and ticks, curves, limit lines, legend below.
void DrawChart(PdfPageCanvas& c, const ChartSpec& spec) {
  const double x0 = 62, x1 = kPageW - 30;
  const double y0 = spec.top, y1 = spec.top + spec.height;
  const PdfFontId f = PdfFontId::kTable;
  Centred(c, (x0 + x1) / 2, y0 - 10, f, 11, kBlack, spec.title);

  // Ranges over every point and limit.
  int64_t t_from = std::numeric_limits<int64_t>::max(), t_to = std::numeric_limits<int64_t>::min();
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (const auto& curve : *spec.curves)
    for (const auto& [t, v] : curve.points) {
      t_from = std::min(t_from, t);
      t_to = std::max(t_to, t);
      lo = std::min(lo, double(v));
      hi = std::max(hi, double(v));
    }
  for (const auto& lim : {spec.lo_limit, spec.hi_limit})
    if (lim) {
      lo = std::min(lo, *lim);
      hi = std::max(hi, *lim);
    }
  // Frame.
  c.MoveTo(x0, y0);
  c.LineTo(x1, y0);
  c.LineTo(x1, y1);
  c.LineTo(x0, y1);
  c.LineTo(x0, y0);
  c.Stroke(0.6, kGrey);
  if (t_from > t_to) {
    Centred(c, (x0 + x1) / 2, (y0 + y1) / 2, f, 10, kGrey, "无数据");
    return;
  }
  if (t_to == t_from) {
    t_from -= 60;
    t_to += 60;
  }
  if (hi - lo < 1e-9) {
    lo -= 1;
    hi += 1;
  }
  const auto yticks = ValueTicks(lo, hi, 8);
  lo = std::min(lo, yticks.front());
  hi = std::max(hi, yticks.back());
  auto X = [&](int64_t t) { return x0 + (x1 - x0) * double(t - t_from) / double(t_to - t_from); };
  auto Y = [&](double v) { return y1 - (y1 - y0) * (v - lo) / (hi - lo); };

  for (double v : yticks) {
    const double y = Y(v);
    Line(c, x0, y, x1, y, 0.3, kGrid);
    const std::string label = Num(v, std::fabs(v - std::round(v)) < 1e-9 ? 0 : 1);
    c.Text(x0 - 4 - c.TextWidth(f, 7, label), y + 2.5, f, 7, kBlack, label);
  }
  const auto xticks = TimeTicks(t_from, t_to, 6);
  const int64_t step = xticks.size() >= 2 ? xticks[1] - xticks[0] : 86400;
  for (int64_t t : xticks) {
    const double x = X(t);
    Line(c, x, y0, x, y1, 0.3, kGrid);
    Line(c, x, y1, x, y1 + 3, 0.6, kGrey);
    Centred(c, x, y1 + 12, f, 7, kBlack, TickLabel(t, step));
  }

  const size_t n = spec.curves->size();
  for (size_t i = 0; i < n; ++i) {
    const auto pts = Thin((*spec.curves)[i].points, t_from, t_to, static_cast<int>(x1 - x0));
    if (pts.empty()) continue;
    c.MoveTo(X(pts[0].first), Y(pts[0].second));
    for (size_t k = 1; k < pts.size(); ++k) c.LineTo(X(pts[k].first), Y(pts[k].second));
    if (pts.size() == 1) c.LineTo(X(pts[0].first) + 1, Y(pts[0].second));
    c.Stroke(0.8, SeriesColour(i, n));
  }
  for (const auto& [lim, label] : {std::make_pair(spec.lo_limit, std::string("下限 ")),
                                   std::make_pair(spec.hi_limit, std::string("上限 "))}) {
    if (!lim) continue;
    const double y = Y(*lim);
    Line(c, x0, y, x1, y, 1, kLimit, 4);
    const std::string text = label + Num(*lim, 1);
    c.Text(x1 - c.TextWidth(f, 7, text) - 2, y - 2, f, 7, kLimit, text);
  }

  // Legend: a short line and the serial number per series, in rows under the time labels.
  double lx = x0, ly = y1 + 28;
  for (size_t i = 0; i < n; ++i) {
    const std::string& name = (*spec.curves)[i].name;
    const double w = 18 + c.TextWidth(f, 8, name) + 12;
    if (lx + w > x1 && lx > x0) {
      lx = x0;
      ly += 12;
    }
    Line(c, lx, ly - 3, lx + 14, ly - 3, 2, SeriesColour(i, n));
    c.Text(lx + 18, ly, f, 8, kBlack, name);
    lx += w;
  }
}

struct Column {
  const char* header;
  double width;
};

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

void DrawSummaryPages(PdfReport& pdf, const Summary& s) {
  const auto& stats = s.stats;
  const auto& task = stats.Task;
  const auto& limits = stats.limits;
  const PdfFontId f = PdfFontId::kTable;

  // Page 1 (and more when the table runs over): title, task figures, the table.
  PdfPageCanvas* c = &pdf.BeginPage();
  Centred(*c, kPageW / 2, 50, PdfFontId::kTitle, 20, kBlack, s.title);
  Centred(*c, kPageW / 2, 74, f, 12, kBlack, "数据统计");
  double y = 100;
  std::vector<std::string> lines;
  if (task.N > 0 && task.Hot.T_sn.size() + task.Cold.T_sn.size() + stats.Series.size() > 0 &&
      std::any_of(stats.Series.begin(), stats.Series.end(), [](const task::SeriesStats& x) { return x.T.n > 0; })) {
    lines.push_back("全部数据: " + Int(task.N) + " 条   最低 " + Num(task.T_min, 1) + "℃   最高 " + Num(task.T_max, 1) +
                    "℃   平均 " + Num(task.T_avg) + "℃   MKT " + Num(task.T_mkt) + "℃   均值差 " +
                    Num(task.Spread) + "℃");
    lines.push_back("热点: " + task.Hot.T_sn + " (" + Int(task.Hot.T_id) + ") " + Num(task.Hot.Value, 1) + "℃  " +
                    task.Hot.Time + "      冷点: " + task.Cold.T_sn + " (" + Int(task.Cold.T_id) + ") " +
                    Num(task.Cold.Value, 1) + "℃  " + task.Cold.Time);
  } else {
    lines.push_back("全部数据: 0 条");
  }
  if (limits.Any()) {
    std::string l = "限值:";
    if (limits.T_min) l += "  温度下限 " + Num(*limits.T_min, 1) + "℃";
    if (limits.T_max) l += "  温度上限 " + Num(*limits.T_max, 1) + "℃";
    if (limits.RH_min) l += "  湿度下限 " + Num(*limits.RH_min, 1) + "%";
    if (limits.RH_max) l += "  湿度上限 " + Num(*limits.RH_max, 1) + "%";
    lines.push_back(l);
  }
  for (const auto& l : lines) {
    c->Text(22, y, f, 9, kBlack, l);
    y += 15;
  }
  y += 6;

  std::vector<Column> cols = {{"SN", 86},       {"编号", 30},     {"数量", 38},     {"最低℃", 36},
                              {"最高℃", 36},   {"平均℃", 38},   {"标准差", 36},   {"MKT℃", 38},
                              {"最低湿度%", 46}, {"最高湿度%", 46}, {"平均湿度%", 46}};
  if (limits.AnyT()) cols.push_back({"温度超限(秒)", 54});
  if (limits.AnyRH()) cols.push_back({"湿度超限(秒)", 54});
  double table_w = 0;
  for (const auto& col : cols) table_w += col.width;
  const double left = std::max(10.0, (kPageW - table_w) / 2);
  const double row_h = 16;
  auto row = [&](const std::vector<std::string>& cells, bool header) {
    if (header) c->FillRect(left, y, table_w, row_h, kHeaderFill);
    double x = left;
    for (size_t i = 0; i < cols.size(); ++i) {
      const std::string& t = i < cells.size() ? cells[i] : std::string();
      const double size = header ? 7.5 : 8;
      double tw = c->TextWidth(f, size, t);
      c->Text(x + (cols[i].width - tw) / 2, y + row_h / 2 + size * 0.35, f, size, kBlack, t);
      x += cols[i].width;
    }
    // Cell borders.
    c->MoveTo(left, y);
    c->LineTo(left + table_w, y);
    c->MoveTo(left, y + row_h);
    c->LineTo(left + table_w, y + row_h);
    x = left;
    for (size_t i = 0; i <= cols.size(); ++i) {
      c->MoveTo(x, y);
      c->LineTo(x, y + row_h);
      if (i < cols.size()) x += cols[i].width;
    }
    c->Stroke(0.4, kGrey);
    y += row_h;
  };
  std::vector<std::string> header;
  for (const auto& col : cols) header.push_back(col.header);
  row(header, true);
  for (const auto& x : stats.Series) {
    if (y + row_h > kPageBottom) {
      pdf.EndPage();
      c = &pdf.BeginPage();
      y = 40;
      row(header, true);
    }
    const bool t = x.T.n > 0, h = x.RH.n > 0;
    std::vector<std::string> cells = {x.T_sn,
                                      Int(x.T_id),
                                      Int(x.N),
                                      t ? Num(x.T.Min(), 1) : "-",
                                      t ? Num(x.T.Max(), 1) : "-",
                                      Num(x.T.Avg2()),
                                      Num(x.T.Std2()),
                                      Num(task::Round2(x.Mkt())),
                                      h ? Num(x.RH.Min(), 1) : "-",
                                      h ? Num(x.RH.Max(), 1) : "-",
                                      Num(x.RH.Avg2())};
    if (limits.AnyT()) cells.push_back(Int(x.T_out_s));
    if (limits.AnyRH()) cells.push_back(Int(x.RH_out_s));
    row(cells, false);
  }
  pdf.EndPage();

  // Charts page.
  c = &pdf.BeginPage();
  DrawChart(*c, ChartSpec{"温度曲线 (℃)", 60, 260, &s.temperature, limits.T_min, limits.T_max});
  DrawChart(*c, ChartSpec{"湿度曲线 (%)", 470, 260, &s.humidity, limits.RH_min, limits.RH_max});
  pdf.EndPage();
  (void)SeriesName;
}

}  // namespace report

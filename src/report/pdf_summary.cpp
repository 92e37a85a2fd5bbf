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
  // The marks lie on the time axis even outside the readings.
  if (t_from <= t_to)
    for (const auto& m : spec.marks) {
      t_from = std::min(t_from, m.t);
      t_to = std::max(t_to, m.t);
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

  for (size_t i = 0; i < spec.marks.size(); ++i) {
    const double x = X(spec.marks[i].t);
    Line(c, x, y0, x, y1, 1, kEvent, 3);
    // Labels at the top, the second one lower when the lines stand close together.
    const double tw = c.TextWidth(f, 7, spec.marks[i].label);
    const double lx = std::min(x + 2, x1 - tw - 2);
    c.Text(lx, y0 + 9 + (i % 2) * 9, f, 7, kEvent, spec.marks[i].label);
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

namespace {

// TO_SECONDS('1970-01-01 00:00:00'): event times onto the curves' time line.
constexpr int64_t kToSecondsEpoch = 62167219200;

std::string Seconds(const std::optional<int64_t>& v) { return v ? Int(*v) : "-"; }
std::string YesNo(bool v) { return v ? "是" : "否"; }
std::string Signed(double v) { return (v > 0 ? "+" : "") + Num(v); }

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

  void Lines(const std::vector<std::string>& lines, double size = 9, double step = 15) {
    for (const auto& l : lines) {
      Need(step);
      c_->Text(22, y_, PdfFontId::kTable, size, kBlack, l);
      y_ += step;
    }
  }

  // A bordered table, centred; headers may break into two lines at "\n". The header row is
  // repeated on every page the table runs over.
  void Table(const std::vector<Column>& cols, const std::vector<std::vector<std::string>>& rows) {
    double w = 0;
    bool two_lines = false;
    for (const auto& col : cols) {
      w += col.width;
      if (std::string_view(col.header).find('\n') != std::string_view::npos) two_lines = true;
    }
    const double left = std::max(10.0, (kPageW - w) / 2);
    const double header_h = two_lines ? 22 : 16, row_h = 16;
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
        const std::string_view text = col.header;
        const size_t br = text.find('\n');
        const double size = 7;
        if (br == std::string_view::npos) {
          Centred(*c_, x + col.width / 2, y_ + header_h / 2 + size * 0.35, PdfFontId::kTable, size, kBlack,
                  std::string(text));
        } else {
          Centred(*c_, x + col.width / 2, y_ + header_h / 2 - 1.5, PdfFontId::kTable, size, kBlack,
                  std::string(text.substr(0, br)));
          Centred(*c_, x + col.width / 2, y_ + header_h / 2 + 7, PdfFontId::kTable, size, kBlack,
                  std::string(text.substr(br + 1)));
        }
        x += col.width;
      }
      borders(header_h);
    };
    Need(header_h + row_h);
    header();
    for (const auto& cells : rows) {
      if (y_ + row_h > kPageBottom) {
        Need(kPageBottom);  // a new page
        header();
      }
      double x = left;
      for (size_t i = 0; i < cols.size(); ++i) {
        const std::string& t = i < cells.size() ? cells[i] : std::string();
        const double size = 7.5;
        const double tw = c_->TextWidth(PdfFontId::kTable, size, t);
        c_->Text(x + (cols[i].width - tw) / 2, y_ + row_h / 2 + size * 0.35, PdfFontId::kTable, size, kBlack, t);
        x += cols[i].width;
      }
      borders(row_h);
    }
  }

 private:
  PdfReport& pdf_;
  PdfPageCanvas* c_;
  double y_ = 100;
};

// "温度均匀度 (...)": mean and largest spread with its moment, or that no moment counted.
std::string UniformityLine(const char* what, const task::Uniformity& u, const char* unit, int64_t interval) {
  std::string l = std::string(what) + " (每 " + Int(interval) + " 秒一个时刻): ";
  if (u.n == 0) return l + "无两个以上测点同时的读数";
  return l + "平均 " + Num(u.Mean2()) + unit + "   最大 " + Num(u.max10 / 10.0, 1) + unit + " (" + u.max_time +
         ")   时刻 " + Int(u.n) + " 个";
}

std::string FluctText(const std::optional<int64_t>& v100, const std::string& sn, const char* unit) {
  return v100 ? Num(*v100 / 100.0) + unit + " (" + sn + ")" : "-";
}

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
  flow.y() += 6;
  flow.Need(15 * 2 + 6 + 38);
  flow.Lines(lines);
  flow.y() += 4;

  std::vector<Column> cols = {{"SN", 110}, {"编号", 40}};
  if (power) {
    cols.push_back({"保温时间(秒)", 80});
    cols.push_back({"保持在限值内", 70});
  } else {
    cols.push_back({"超限时间(秒)", 80});
    cols.push_back({"恢复时间(秒)", 80});
    cols.push_back({"恢复", 50});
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

}  // namespace

void DrawSummaryPages(PdfReport& pdf, const Summary& s) {
  const auto& stats = s.stats;
  const auto& task = stats.Task;
  const auto& limits = stats.limits;
  const auto& opt = stats.options;
  const auto& v = stats.verify;
  const PdfFontId f = PdfFontId::kTable;

  // Page 1 (and more when the tables run over): title, task figures, the tables.
  SummaryFlow flow(pdf);
  PdfPageCanvas* c = &flow.canvas();
  Centred(*c, kPageW / 2, 50, PdfFontId::kTitle, 20, kBlack, s.title);
  Centred(*c, kPageW / 2, 74, f, 12, kBlack, "数据统计");
  std::vector<std::string> lines;
  const bool any_t =
      std::any_of(stats.Series.begin(), stats.Series.end(), [](const task::SeriesStats& x) { return x.T.n > 0; });
  if (task.N > 0 && any_t) {
    lines.push_back("全部数据: " + Int(task.N) + " 条   最低 " + Num(task.T_min, 1) + "℃   最高 " + Num(task.T_max, 1) +
                    "℃   平均 " + Num(task.T_avg) + "℃   MKT " + Num(task.T_mkt) + "℃   均值差 " +
                    Num(task.Spread) + "℃");
    lines.push_back("热点: " + task.Hot.T_sn + " (" + Int(task.Hot.T_id) + ") " + Num(task.Hot.Value, 1) + "℃  " +
                    task.Hot.Time + "      冷点: " + task.Cold.T_sn + " (" + Int(task.Cold.T_id) + ") " +
                    Num(task.Cold.Value, 1) + "℃  " + task.Cold.Time);
  } else {
    lines.push_back("全部数据: " + Int(task.N) + " 条");
  }
  if (limits.Any()) {
    std::string l = "限值:";
    if (limits.T_min) l += "  温度下限 " + Num(*limits.T_min, 1) + "℃";
    if (limits.T_max) l += "  温度上限 " + Num(*limits.T_max, 1) + "℃";
    if (limits.RH_min) l += "  湿度下限 " + Num(*limits.RH_min, 1) + "%";
    if (limits.RH_max) l += "  湿度上限 " + Num(*limits.RH_max, 1) + "%";
    lines.push_back(l);
  }
  if (true) {
    lines.push_back(UniformityLine("温度均匀度", v.T_uniformity, "℃", opt.interval));
    lines.push_back(UniformityLine("湿度均匀度", v.RH_uniformity, "%", opt.interval));
    lines.push_back("波动度:  温度 " + FluctText(v.T_fluct100, v.T_fluct_sn, "℃") + "   湿度 " +
                    FluctText(v.RH_fluct100, v.RH_fluct_sn, "%"));
    if (opt.T_set)
      lines.push_back("温度偏差 (设定 " + Num(*opt.T_set, 1) + "℃):  最大 " +
                      (v.T_dev_max ? Signed(*v.T_dev_max) + "℃" : "-") + "   最小 " +
                      (v.T_dev_min ? Signed(*v.T_dev_min) + "℃" : "-"));
    if (opt.RH_set)
      lines.push_back("湿度偏差 (设定 " + Num(*opt.RH_set, 1) + "%):  最大 " +
                      (v.RH_dev_max ? Signed(*v.RH_dev_max) + "%" : "-") + "   最小 " +
                      (v.RH_dev_min ? Signed(*v.RH_dev_min) + "%" : "-"));
    if (limits.Any())
      lines.push_back(std::string("结论: ") +
                      (v.Pass ? "合格" : "不合格 (超限测点 " + Int(v.Out_series) + " 个)"));
  }
  flow.Lines(lines);
  flow.y() += 6;

  std::vector<Column> cols = {{"SN", 70},         {"编号", 24},        {"数量", 30},       {"最低\n℃", 30},
                              {"最高\n℃", 30},   {"平均\n℃", 32},    {"标准差", 30},     {"MKT\n℃", 32}};
  if (true) cols.push_back({"波动度\n℃", 30});
  for (const Column& col : {Column{"最低\n湿度%", 32}, Column{"最高\n湿度%", 32}, Column{"平均\n湿度%", 32}})
    cols.push_back(col);
  if (true) cols.push_back({"波动度\n%", 30});
  if (limits.AnyT()) cols.push_back({"温度超限\n(秒)", 38});
  if (limits.AnyT()) {
    cols.push_back({"超限\n次数", 26});
    cols.push_back({"最长超限\n(秒)", 38});
  }
  if (limits.AnyRH()) cols.push_back({"湿度超限\n(秒)", 38});
  std::vector<std::vector<std::string>> rows;
  for (const auto& x : stats.Series) {
    const bool t = x.T.n > 0, h = x.RH.n > 0;
    std::vector<std::string> cells = {x.T_sn,
                                      Int(x.T_id),
                                      Int(x.N),
                                      t ? Num(x.T.Min(), 1) : "-",
                                      t ? Num(x.T.Max(), 1) : "-",
                                      Num(x.T.Avg2()),
                                      Num(x.T.Std2()),
                                      Num(task::Round2(x.Mkt()))};
    if (true) cells.push_back(t ? Num(x.TFluct100() / 100.0) : "-");
    cells.push_back(h ? Num(x.RH.Min(), 1) : "-");
    cells.push_back(h ? Num(x.RH.Max(), 1) : "-");
    cells.push_back(Num(x.RH.Avg2()));
    if (true) cells.push_back(h ? Num(x.RHFluct100() / 100.0) : "-");
    if (limits.AnyT()) cells.push_back(Int(x.T_out_s));
    if (limits.AnyT()) {
      cells.push_back(Int(x.Excursions));
      cells.push_back(Int(x.T_out_max_s));
    }
    if (limits.AnyRH()) cells.push_back(Int(x.RH_out_s));
    rows.push_back(std::move(cells));
  }
  flow.Table(cols, rows);
  if (opt.event.type != task::StatsEventType::kNone) DrawEvent(flow, stats);
  flow.Finish();

  // Charts page, the event's start and end marked on both charts.
  std::vector<TimeMark> marks;
  if (opt.event.type != task::StatsEventType::kNone) {
    const bool power = opt.event.type == task::StatsEventType::kPower;
    marks.push_back({opt.event.start - kToSecondsEpoch, power ? "断电" : "开门"});
    if (v.Event.end) marks.push_back({*v.Event.end - kToSecondsEpoch, power ? "结束" : "关门"});
  }
  c = &pdf.BeginPage();
  DrawChart(*c, ChartSpec{"温度曲线 (℃)", 60, 260, &s.temperature, limits.T_min, limits.T_max, marks});
  DrawChart(*c, ChartSpec{"湿度曲线 (%)", 470, 260, &s.humidity, limits.RH_min, limits.RH_max, marks});
  pdf.EndPage();
}

}  // namespace report

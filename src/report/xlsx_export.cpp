#include "report/xlsx_export.h"

#include <xlsxwriter.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "report/summary.h"
#include "report/utf8.h"
#include "util/json.h"

namespace report {
namespace {

constexpr const char* kSheetName = "Sheet1";

struct Column {
  const char* header;
  double width;  // character-width units as stored in the sheet
};
constexpr Column kColumns[] = {
    {"编号", 7}, {"SN", 20}, {"温度℃", 10}, {"湿度%", 10}, {"记录时间", 22},
};

// libxlsxwriter takes the width Excel shows in its column dialog and stores
// trunc(((int)(w * 7 + 0.5) + 5) / 7 * 256) / 256 (7 pixels per digit, 5 pixels of padding), so
// 7 would be stored as 7.7109375. The sheet must carry the widths themselves, so pass the value
// that stores exactly `width`: w = width - 5/7 (valid for widths of 1 and more).
double LibraryWidthFor(double width) { return width - 5.0 / 7.0; }

std::string ErrorText(std::string_view what, lxw_error err) {
  std::string out(what);
  out += ": ";
  out += lxw_strerror(err);
  return out;
}

// Frees a workbook that will not be saved. In constant-memory mode the sheet keeps its rows in
// an open temporary file that only saving closes; lxw_workbook_free leaves it open (a lost
// descriptor and the disk space behind it), so close it first.
void DropWorkbook(lxw_workbook* workbook, lxw_worksheet* sheet) {
  if (sheet && sheet->optimize_tmpfile) {
    std::fclose(sheet->optimize_tmpfile);
    sheet->optimize_tmpfile = nullptr;
  }
  lxw_workbook_free(workbook);
}

constexpr const char* kSourceHeader = "来源";
constexpr double kSourceWidth = 8;
constexpr lxw_color_t kMarkedFill = 0xFFF2CC;  // light amber

}  // namespace

const char* OriginNote(task::Origin origin) {
  switch (origin) {
    case task::Origin::kExtracted: return "";
    case task::Origin::kFilled: return "补充";
    case task::Origin::kEntered: return "录入";
    case task::Origin::kEdited: return "修改";
  }
  return "";
}

XlsxReport::~XlsxReport() {
  if (workbook_) {
    DropWorkbook(workbook_, sheet_);
    std::remove(path_.c_str());  // the reservation made by Begin
  }
}

XlsxResult XlsxReport::Begin(const std::string& path, const std::string& tmpdir, XlsxSheet form) {
  if (workbook_ || !path_.empty()) return {false, "xlsx: workbook already started", 0};
  // Reserve the name now: the file is created here, never over an existing one (names are
  // unique; a clash must not destroy someone else's file), and a missing directory shows up
  // before any row is read. The writer fills the file in Finish.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return {false, "xlsx: create " + path + ": " + std::strerror(errno), 0};
  ::close(fd);
  path_ = path;
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  options.tmpdir = tmpdir.empty() ? nullptr : const_cast<char*>(tmpdir.c_str());
  options.use_zip64 = LXW_FALSE;  // a full sheet stays far below 4 GB; ZIP64 upsets older readers
  workbook_ = workbook_new_opt(path_.c_str(), &options);
  if (!workbook_) {
    std::remove(path_.c_str());
    return {false, "xlsx: cannot create workbook", 0};
  }
  // On the failures below the destructor (or Finish) drops the workbook and the reservation.
  sheet_ = workbook_add_worksheet(workbook_, kSheetName);
  if (!sheet_) return Fail("xlsx: cannot add sheet (temporary file?)");

  for (lxw_col_t c = 0; c < std::size(kColumns); ++c) {
    lxw_error err = worksheet_set_column(sheet_, c, c, LibraryWidthFor(kColumns[c].width), nullptr);
    if (err == LXW_NO_ERROR) err = worksheet_write_string(sheet_, 0, c, kColumns[c].header, nullptr);
    if (err != LXW_NO_ERROR) return Fail(ErrorText("xlsx header", err));
  }
  form_ = form;
  if (form_ == XlsxSheet::kWithSource) {
    const auto c = static_cast<lxw_col_t>(std::size(kColumns));
    lxw_error err = worksheet_set_column(sheet_, c, c, LibraryWidthFor(kSourceWidth), nullptr);
    if (err == LXW_NO_ERROR) err = worksheet_write_string(sheet_, 0, c, kSourceHeader, nullptr);
    if (err != LXW_NO_ERROR) return Fail(ErrorText("xlsx header", err));
    marked_ = workbook_add_format(workbook_);
    if (!marked_) return Fail("xlsx: cannot add a cell format");
    format_set_bg_color(marked_, kMarkedFill);
  }
  return {};
}

XlsxResult XlsxReport::Fail(std::string error) {
  error_ = std::move(error);
  return {false, error_, 0};
}

void XlsxReport::Add(const ReportRow& row) {
  if (!sheet_ || !error_.empty()) return;
  if (rows_ >= kXlsxMaxDataRows) {
    error_ = "xlsx: more rows than one sheet holds";
    return;
  }
  const auto r = static_cast<lxw_row_t>(rows_ + 1);
  const std::string sn = SanitizeUtf8(row.T_sn);
  const std::string t = FormatTenth(row.T_t);
  const std::string rh = FormatTenth(row.T_rh);
  const std::string time = SanitizeUtf8(row.T_time);
  // An empty text is no cell at all in the sheet (libxlsxwriter skips it), which reads back the
  // same as an empty text cell.
  const char* note = form_ == XlsxSheet::kWithSource ? OriginNote(row.origin) : "";
  lxw_format* fill = *note ? marked_ : nullptr;
  lxw_error err = worksheet_write_number(sheet_, r, 0, row.T_id, fill);
  if (err == LXW_NO_ERROR) err = worksheet_write_string(sheet_, r, 1, sn.c_str(), fill);
  if (err == LXW_NO_ERROR) err = worksheet_write_string(sheet_, r, 2, t.c_str(), fill);
  if (err == LXW_NO_ERROR) err = worksheet_write_string(sheet_, r, 3, rh.c_str(), fill);
  if (err == LXW_NO_ERROR) err = worksheet_write_string(sheet_, r, 4, time.c_str(), fill);
  if (err == LXW_NO_ERROR && *note) err = worksheet_write_string(sheet_, r, 5, note, fill);
  if (err != LXW_NO_ERROR) {
    error_ = ErrorText("xlsx row " + std::to_string(r + 1), err);
    return;
  }
  ++rows_;
}

namespace {

constexpr const char* kSummarySheet = "统计";

// Key/value cells of one flat JSON object (nested objects flattened as key_subkey).
void FlattenInto(const util::Json& obj, const std::string& prefix, std::vector<std::string>& keys,
                 std::vector<util::Json>& values) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it->is_object()) {
      FlattenInto(*it, prefix + it.key() + "_", keys, values);
      continue;
    }
    keys.push_back(prefix + it.key());
    values.push_back(*it);
  }
}

// How the sheet heads and prints a figure of the statistics: the Chinese title with its unit and
// the digits the PDF summary prints it with (-1: an integer or a text, written as it is).
struct Heading {
  const char* key;
  const char* title;
  const char* unit;
  int decimals;
};
constexpr Heading kHeadings[] = {
    {"T_sn", "SN", "", -1},
    {"T_id", "编号", "", -1},
    {"N", "数量", "条", -1},
    {"Time_start", "开始时间", "", -1},
    {"Time_end", "结束时间", "", -1},
    {"T_min", "最低温度", "℃", 1},
    {"T_min_time", "最低温度时间", "", -1},
    {"T_max", "最高温度", "℃", 1},
    {"T_max_time", "最高温度时间", "", -1},
    {"T_avg", "平均温度", "℃", 2},
    {"T_std", "温度标准差", "℃", 2},
    {"T_mkt", "MKT", "℃", 2},
    {"RH_min", "最低湿度", "%", 1},
    {"RH_max", "最高湿度", "%", 1},
    {"RH_avg", "平均湿度", "%", 2},
    {"RH_std", "湿度标准差", "%", 2},
    {"T_below", "低于温度下限", "条", -1},
    {"T_above", "高于温度上限", "条", -1},
    {"RH_below", "低于湿度下限", "条", -1},
    {"RH_above", "高于湿度上限", "条", -1},
    {"T_out_s", "温度超限时长", "秒", -1},
    {"RH_out_s", "湿度超限时长", "秒", -1},
    {"T_fluct", "温度波动度", "℃", 2},
    {"RH_fluct", "湿度波动度", "%", 2},
    {"Excursions", "超限次数", "次", -1},
    {"T_out_max_s", "最长超限", "秒", -1},
    {"Hot_T_sn", "热点 SN", "", -1},
    {"Hot_T_id", "热点编号", "", -1},
    {"Hot_Value", "热点温度", "℃", 1},
    {"Hot_Time", "热点时间", "", -1},
    {"Cold_T_sn", "冷点 SN", "", -1},
    {"Cold_T_id", "冷点编号", "", -1},
    {"Cold_Value", "冷点温度", "℃", 1},
    {"Cold_Time", "冷点时间", "", -1},
    {"Spread", "均值差", "℃", 2},
    {"T_uniformity", "温度均匀度", "℃", 2},
    {"T_uniformity_n", "温度均匀度时刻数", "个", -1},
    {"T_uniformity_max", "最大温度均匀度", "℃", 1},
    {"T_uniformity_max_time", "最大温度均匀度时刻", "", -1},
    {"RH_uniformity", "湿度均匀度", "%", 2},
    {"RH_uniformity_n", "湿度均匀度时刻数", "个", -1},
    {"RH_uniformity_max", "最大湿度均匀度", "%", 1},
    {"RH_uniformity_max_time", "最大湿度均匀度时刻", "", -1},
    {"T_fluct_sn", "温度波动度 SN", "", -1},
    {"RH_fluct_sn", "湿度波动度 SN", "", -1},
    {"T_dev_max", "最大温度偏差", "℃", 2},
    {"T_dev_min", "最小温度偏差", "℃", 2},
    {"RH_dev_max", "最大湿度偏差", "%", 2},
    {"RH_dev_min", "最小湿度偏差", "%", 2},
    {"Pass", "合格", "", -1},
    {"Out_series", "超限测点", "个", -1},
    {"Type", "测试", "", -1},
    {"Start", "开始", "", -1},
    {"End", "结束", "", -1},
    {"Hold_s", "保温时间", "秒", -1},
    {"Hold_sn", "保温时间 SN", "", -1},
    {"Held", "保持在限值内", "", -1},
    {"Exceed_s", "超限时间", "秒", -1},
    {"Exceed_sn", "超限时间 SN", "", -1},
    {"Recover_s", "恢复时间", "秒", -1},
    {"Recover_sn", "恢复时间 SN", "", -1},
    {"Recovered", "全部恢复", "", -1},
};

const Heading* HeadingOf(const std::string& key) {
  for (const Heading& h : kHeadings)
    if (key == h.key) return &h;
  return nullptr;
}

// "平均温度 (℃)"; the key itself for a figure without a heading.
std::string HeaderText(const std::string& key) {
  const Heading* h = HeadingOf(key);
  if (!h) return key;
  return *h->unit ? std::string(h->title) + " (" + h->unit + ")" : std::string(h->title);
}

// Columns holding time texts are widened to show them whole.
bool IsTimeKey(const std::string& key) {
  return key.ends_with("_time") || key.ends_with("Time") || key.starts_with("Time_") || key == "Start" || key == "End";
}

// The nearest double to `v` rounded to `decimals` digits in decimal (70.20999999999999 -> 70.21),
// so the cell holds what the PDF prints.
double DecimalRound(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  const double r = std::strtod(buf, nullptr);
  return r == 0 ? 0 : r;  // no "-0"
}

// Number formats by digits ("0.0", "0.00"), made once per sheet.
struct NumberFormats {
  lxw_format* tenth = nullptr;
  lxw_format* hundredth = nullptr;
  lxw_format* For(int decimals) const { return decimals == 1 ? tenth : decimals == 2 ? hundredth : nullptr; }
};

lxw_error WriteJsonCell(lxw_worksheet* sheet, lxw_row_t r, lxw_col_t c, const util::Json& v,
                        const std::string& key, const NumberFormats& formats) {
  if (v.is_number()) {
    const Heading* h = HeadingOf(key);
    if (h && h->decimals >= 0)
      return worksheet_write_number(sheet, r, c, DecimalRound(v.get<double>(), h->decimals), formats.For(h->decimals));
    return worksheet_write_number(sheet, r, c, v.get<double>(), nullptr);
  }
  if (v.is_string()) {
    const std::string text = SanitizeUtf8(v.get<std::string>());
    return worksheet_write_string(sheet, r, c, text.c_str(), nullptr);
  }
  if (v.is_boolean()) return worksheet_write_boolean(sheet, r, c, v.get<bool>(), nullptr);
  return LXW_NO_ERROR;  // null: no cell
}

}  // namespace

void XlsxReport::AddSummary(const Summary& summary) {
  if (!workbook_ || !error_.empty()) return;
  lxw_worksheet* sheet = workbook_add_worksheet(workbook_, kSummarySheet);
  if (!sheet) {
    error_ = "xlsx: cannot add the summary sheet";
    return;
  }

  // Tables: series keys and rows from row 0, the task figures two rows below.
  const util::Json stats = task::StatsJson(summary.stats);
  std::vector<std::vector<std::string>> table_keys;
  std::vector<std::vector<util::Json>> table_rows;
  for (const auto& s : stats["Series"]) {
    std::vector<std::string> keys;
    std::vector<util::Json> values;
    FlattenInto(s, "", keys, values);
    if (table_keys.empty()) table_keys.push_back(std::move(keys));
    table_rows.push_back(std::move(values));
  }
  if (table_keys.empty()) {
    table_keys.push_back({"T_sn", "T_id", "N"});  // an empty selection still says what it lists
  }
  std::vector<std::string> task_keys;
  std::vector<util::Json> task_values;
  FlattenInto(stats["Task"], "", task_keys, task_values);

  // The event test, when asked: its figures two rows below the task's, then its series table.
  std::vector<std::string> event_keys, event_series_keys;
  std::vector<util::Json> event_values;
  std::vector<std::vector<util::Json>> event_rows;
  if (stats.contains("Event")) {
    util::Json event = stats.at("Event");
    const util::Json event_series = event["Series"];
    event.erase("Series");
    FlattenInto(event, "", event_keys, event_values);
    for (const auto& s : event_series) {
      std::vector<std::string> keys;
      std::vector<util::Json> values;
      FlattenInto(s, "", keys, values);
      if (event_series_keys.empty()) event_series_keys = std::move(keys);
      event_rows.push_back(std::move(values));
    }
    if (event_series_keys.empty()) event_series_keys = {"T_sn", "T_id"};
  }

  const lxw_row_t series_rows = static_cast<lxw_row_t>(table_rows.size());
  const lxw_row_t task_header = series_rows + 2;
  const bool has_event = !event_keys.empty();
  const lxw_row_t event_header = task_header + 3;
  const lxw_row_t event_series_header = event_header + 3;
  const lxw_row_t tables_end =  // the last row of the tables
      has_event ? event_series_header + static_cast<lxw_row_t>(event_rows.size()) : task_header + 1;
  size_t table_cols = std::max({table_keys[0].size(), task_keys.size(), event_keys.size(), event_series_keys.size()});

  // Chart data: one row per distinct reading time of all temperature curves.
  const auto& curves = summary.temperature;
  std::vector<int64_t> times;
  for (const auto& c : curves)
    for (const auto& p : c.points) times.push_back(p.first);
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  const lxw_col_t data_col = static_cast<lxw_col_t>(table_cols + 1);

  // Widths: a time text needs 20 characters; a header its own width (a Chinese character counts
  // two), at least 10.
  std::vector<double> widths(table_cols, 10);
  auto widen = [&](const std::vector<std::string>& keys) {
    for (size_t c = 0; c < keys.size(); ++c) {
      const std::string text = HeaderText(keys[c]);
      double w = 2;
      for (size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        if (!NextCodePoint(text, i, cp)) ++i;
        w += cp >= 0x2E80 ? 2 : 1;
      }
      if (IsTimeKey(keys[c])) w = std::max(w, 20.0);
      widths[c] = std::max(widths[c], std::min(w, 24.0));
    }
  };
  widen(table_keys[0]);
  widen(task_keys);
  widen(event_keys);
  widen(event_series_keys);
  for (lxw_col_t c = 0; c < table_cols; ++c) worksheet_set_column(sheet, c, c, LibraryWidthFor(widths[c]), nullptr);
  worksheet_set_column(sheet, data_col, data_col, LibraryWidthFor(20), nullptr);
  NumberFormats formats;
  formats.tenth = workbook_add_format(workbook_);
  formats.hundredth = workbook_add_format(workbook_);
  if (!formats.tenth || !formats.hundredth) {
    error_ = "xlsx: cannot add a cell format";
    return;
  }
  format_set_num_format(formats.tenth, "0.0");
  format_set_num_format(formats.hundredth, "0.00");

  // Rows strictly in order (the workbook keeps one row in memory at a time).
  std::vector<size_t> cursor(curves.size(), 0);
  const lxw_row_t last_row = std::max<lxw_row_t>(tables_end, static_cast<lxw_row_t>(times.size()));
  auto write_keys = [&](lxw_row_t r, const std::vector<std::string>& keys) {
    lxw_error e = LXW_NO_ERROR;
    for (lxw_col_t c = 0; c < keys.size() && !e; ++c)
      e = worksheet_write_string(sheet, r, c, HeaderText(keys[c]).c_str(), nullptr);
    return e;
  };
  auto write_values = [&](lxw_row_t r, const std::vector<std::string>& keys, const std::vector<util::Json>& values) {
    lxw_error e = LXW_NO_ERROR;
    for (lxw_col_t c = 0; c < values.size() && c < keys.size() && !e; ++c)
      e = WriteJsonCell(sheet, r, c, values[c], keys[c], formats);
    return e;
  };
  lxw_error err = LXW_NO_ERROR;
  for (lxw_row_t r = 0; r <= last_row && err == LXW_NO_ERROR; ++r) {
    if (r == 0) {
      err = write_keys(0, table_keys[0]);
    } else if (r <= series_rows) {
      err = write_values(r, table_keys[0], table_rows[r - 1]);
    } else if (r == task_header) {
      err = write_keys(r, task_keys);
    } else if (r == task_header + 1) {
      err = write_values(r, task_keys, task_values);
    } else if (has_event && r == event_header) {
      err = write_keys(r, event_keys);
    } else if (has_event && r == event_header + 1) {
      err = write_values(r, event_keys, event_values);
    } else if (has_event && r == event_series_header) {
      err = write_keys(r, event_series_keys);
    } else if (has_event && r > event_series_header && r <= tables_end) {
      err = write_values(r, event_series_keys, event_rows[r - event_series_header - 1]);
    }
    if (err || curves.empty()) continue;
    if (r == 0) {
      err = worksheet_write_string(sheet, 0, data_col, "记录时间", nullptr);  // the curves' data (℃)
      for (size_t i = 0; i < curves.size() && !err; ++i) {
        const std::string name = SanitizeUtf8(curves[i].name);
        err = worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(data_col + 1 + i), name.c_str(), nullptr);
      }
    } else if (r <= times.size()) {
      const int64_t x = times[r - 1];
      const std::string text = CurveTimeText(x);
      err = worksheet_write_string(sheet, r, data_col, text.c_str(), nullptr);
      for (size_t i = 0; i < curves.size() && !err; ++i) {
        const auto& pts = curves[i].points;
        size_t& at = cursor[i];
        if (at >= pts.size() || pts[at].first != x) continue;  // no reading then: a gap in the line
        err = worksheet_write_number(sheet, r, static_cast<lxw_col_t>(data_col + 1 + i),
                                     std::stod(FormatTenth(pts[at].second)), formats.tenth);
        while (at < pts.size() && pts[at].first == x) ++at;  // one value per time
      }
    }
  }
  if (err != LXW_NO_ERROR) {
    error_ = ErrorText("xlsx summary", err);
    return;
  }
  if (curves.empty() || times.empty()) return;

  lxw_chart* chart = workbook_add_chart(workbook_, LXW_CHART_LINE);
  if (!chart) {
    error_ = "xlsx: cannot add the chart";
    return;
  }
  const auto last = static_cast<lxw_row_t>(times.size());
  for (size_t i = 0; i < curves.size(); ++i) {
    lxw_chart_series* series = chart_add_series(chart, nullptr, nullptr);
    if (!series) {
      error_ = "xlsx: cannot add a chart series";
      return;
    }
    const auto col = static_cast<lxw_col_t>(data_col + 1 + i);
    chart_series_set_categories(series, kSummarySheet, 1, data_col, last, data_col);
    chart_series_set_values(series, kSummarySheet, 1, col, last, col);
    chart_series_set_name_range(series, kSummarySheet, 0, col);
  }
  chart_title_set_name(chart, "温度曲线");
  chart_axis_set_name(chart->x_axis, "记录时间");
  chart_axis_set_name(chart->y_axis, "温度℃");
  chart_legend_set_position(chart, LXW_CHART_LEGEND_BOTTOM);
  lxw_chart_options opt{};
  opt.x_scale = 2;
  opt.y_scale = 1.5;
  err = worksheet_insert_chart_opt(sheet, tables_end + 2, 0, chart, &opt);
  if (err != LXW_NO_ERROR) error_ = ErrorText("xlsx chart", err);
}

XlsxResult XlsxReport::Finish() {
  if (!workbook_) return {false, "xlsx: workbook not started", rows_};
  if (!error_.empty()) {
    DropWorkbook(workbook_, sheet_);  // writes nothing
    workbook_ = nullptr;
    sheet_ = nullptr;
    std::remove(path_.c_str());
    return {false, error_, rows_};
  }
  const lxw_error err = workbook_close(workbook_);  // frees the workbook in every case
  workbook_ = nullptr;
  sheet_ = nullptr;
  if (err != LXW_NO_ERROR) {
    std::remove(path_.c_str());
    return {false, ErrorText("xlsx save " + path_, err), rows_};
  }
  return {true, "", rows_};
}

XlsxResult WriteXlsxReport(const std::string& path, const RowSource& rows, const std::string& tmpdir,
                           XlsxSheet form) {
  XlsxReport xlsx;
  if (XlsxResult r = xlsx.Begin(path, tmpdir, form); !r.ok) return r;
  ReportRow row;
  while (rows(row)) xlsx.Add(row);
  return xlsx.Finish();
}

}  // namespace report

#include "report/xlsx_export.h"

#include <xlsxwriter.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

}  // namespace

XlsxReport::~XlsxReport() {
  if (workbook_) {
    DropWorkbook(workbook_, sheet_);
    std::remove(path_.c_str());  // the reservation made by Begin
  }
}

XlsxResult XlsxReport::Begin(const std::string& path, const std::string& tmpdir) {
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
  lxw_error err = worksheet_write_number(sheet_, r, 0, row.T_id, nullptr);
  if (err == LXW_NO_ERROR) err = worksheet_write_string(sheet_, r, 1, sn.c_str(), nullptr);
  if (err == LXW_NO_ERROR) err = worksheet_write_string(sheet_, r, 2, t.c_str(), nullptr);
  if (err == LXW_NO_ERROR) err = worksheet_write_string(sheet_, r, 3, rh.c_str(), nullptr);
  if (err == LXW_NO_ERROR) err = worksheet_write_string(sheet_, r, 4, time.c_str(), nullptr);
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

lxw_error WriteJsonCell(lxw_worksheet* sheet, lxw_row_t r, lxw_col_t c, const util::Json& v) {
  if (v.is_number()) return worksheet_write_number(sheet, r, c, v.get<double>(), nullptr);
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

  for (lxw_col_t c = 0; c < table_cols; ++c) worksheet_set_column(sheet, c, c, LibraryWidthFor(12), nullptr);
  worksheet_set_column(sheet, data_col, data_col, LibraryWidthFor(20), nullptr);

  // Rows strictly in order (the workbook keeps one row in memory at a time).
  std::vector<size_t> cursor(curves.size(), 0);
  const lxw_row_t last_row = std::max<lxw_row_t>(tables_end, static_cast<lxw_row_t>(times.size()));
  auto write_keys = [&](lxw_row_t r, const std::vector<std::string>& keys) {
    lxw_error e = LXW_NO_ERROR;
    for (lxw_col_t c = 0; c < keys.size() && !e; ++c) e = worksheet_write_string(sheet, r, c, keys[c].c_str(), nullptr);
    return e;
  };
  auto write_values = [&](lxw_row_t r, const std::vector<util::Json>& values) {
    lxw_error e = LXW_NO_ERROR;
    for (lxw_col_t c = 0; c < values.size() && !e; ++c) e = WriteJsonCell(sheet, r, c, values[c]);
    return e;
  };
  lxw_error err = LXW_NO_ERROR;
  for (lxw_row_t r = 0; r <= last_row && err == LXW_NO_ERROR; ++r) {
    if (r == 0) {
      for (lxw_col_t c = 0; c < table_keys[0].size() && !err; ++c)
        err = worksheet_write_string(sheet, 0, c, table_keys[0][c].c_str(), nullptr);
    } else if (r <= series_rows) {
      const auto& values = table_rows[r - 1];
      for (lxw_col_t c = 0; c < values.size() && !err; ++c) err = WriteJsonCell(sheet, r, c, values[c]);
    } else if (r == task_header) {
      for (lxw_col_t c = 0; c < task_keys.size() && !err; ++c)
        err = worksheet_write_string(sheet, r, c, task_keys[c].c_str(), nullptr);
    } else if (r == task_header + 1) {
      err = write_values(r, task_values);
    } else if (has_event && r == event_header) {
      err = write_keys(r, event_keys);
    } else if (has_event && r == event_header + 1) {
      err = write_values(r, event_values);
    } else if (has_event && r == event_series_header) {
      err = write_keys(r, event_series_keys);
    } else if (has_event && r > event_series_header && r <= tables_end) {
      err = write_values(r, event_rows[r - event_series_header - 1]);
    }
    if (err || curves.empty()) continue;
    if (r == 0) {
      err = worksheet_write_string(sheet, 0, data_col, "记录时间", nullptr);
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
                                     std::stod(FormatTenth(pts[at].second)), nullptr);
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

XlsxResult WriteXlsxReport(const std::string& path, const RowSource& rows,
                           const std::string& tmpdir) {
  XlsxReport xlsx;
  if (XlsxResult r = xlsx.Begin(path, tmpdir); !r.ok) return r;
  ReportRow row;
  while (rows(row)) xlsx.Add(row);
  return xlsx.Finish();
}

}  // namespace report

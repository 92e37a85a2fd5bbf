#include "report/xlsx_export.h"

#include <xlsxwriter.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "report/summary.h"
#include "report/utf8.h"
#include "task/figures.h"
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
constexpr Column kCorrectedColumns[] = {{"修正温度℃", 12}, {"修正湿度%", 12}};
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
  if (form_ == XlsxSheet::kWithCorrected) {
    for (lxw_col_t k = 0; k < std::size(kCorrectedColumns); ++k) {
      const auto c = static_cast<lxw_col_t>(std::size(kColumns) + 1 + k);
      lxw_error err = worksheet_set_column(sheet_, c, c, LibraryWidthFor(kCorrectedColumns[k].width), nullptr);
      if (err == LXW_NO_ERROR) err = worksheet_write_string(sheet_, 0, c, kCorrectedColumns[k].header, nullptr);
      if (err != LXW_NO_ERROR) return Fail(ErrorText("xlsx header", err));
    }
  }
  if (form_ != XlsxSheet::kPlain) {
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
  const char* note = form_ != XlsxSheet::kPlain ? OriginNote(row.origin) : "";
  lxw_format* fill = *note ? marked_ : nullptr;
  lxw_error err = worksheet_write_number(sheet_, r, 0, row.T_id, fill);
  if (err == LXW_NO_ERROR) err = worksheet_write_string(sheet_, r, 1, sn.c_str(), fill);
  if (err == LXW_NO_ERROR) err = worksheet_write_string(sheet_, r, 2, t.c_str(), fill);
  if (err == LXW_NO_ERROR) err = worksheet_write_string(sheet_, r, 3, rh.c_str(), fill);
  if (err == LXW_NO_ERROR) err = worksheet_write_string(sheet_, r, 4, time.c_str(), fill);
  if (err == LXW_NO_ERROR && *note) err = worksheet_write_string(sheet_, r, 5, note, fill);
  if (form_ == XlsxSheet::kWithCorrected) {
    const std::string tc = TenthsText(row.T_t10_corrected), rhc = TenthsText(row.T_rh10_corrected);
    if (err == LXW_NO_ERROR) err = worksheet_write_string(sheet_, r, 6, tc.c_str(), fill);
    if (err == LXW_NO_ERROR) err = worksheet_write_string(sheet_, r, 7, rhc.c_str(), fill);
  }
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

// Headers of the event test's keys (the event is not a figure of the catalogue).
struct EventHeading {
  const char* key;
  const char* header;
};
constexpr EventHeading kEventHeadings[] = {
    {"T_sn", "SN"},
    {"T_id", "编号"},
    {"Type", "测试"},
    {"Start", "开始"},
    {"End", "结束"},
    {"Hold_s", "保温时间 (秒)"},
    {"Hold_sn", "保温时间测点"},
    {"Held", "保持在限值内"},
    {"Exceed_s", "超限时间 (秒)"},
    {"Exceed_sn", "超限时间测点"},
    {"Recover_s", "恢复时间 (秒)"},
    {"Recover_sn", "恢复时间测点"},
    {"Recovered", "全部恢复"},
};

std::string EventHeader(const std::string& key) {
  for (const EventHeading& h : kEventHeadings)
    if (key == h.key) return h.header;
  return key;
}

// "平均温度 (℃)".
std::string FigureHeader(const char* title, const char* unit) {
  return *unit ? std::string(title) + " (" + unit + ")" : std::string(title);
}

// Display width of a text in character units (a Chinese character counts two).
double TextWidthUnits(const std::string& text) {
  double w = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    if (!NextCodePoint(text, i, cp)) ++i;
    w += cp >= 0x2E80 ? 2 : 1;
  }
  return w;
}

// One cell of the summary sheet before it is written (the sheet is written row by row).
struct SheetCell {
  enum class Kind { kText, kNumber } kind = Kind::kText;
  std::string text;
  double number = 0;
  int decimals = -1;  // number format: -1 none, else that many digits
};

class SheetBuilder {
 public:
  using Row = std::vector<std::pair<lxw_col_t, SheetCell>>;

  // Appends a row of texts from column A and answers its index.
  lxw_row_t Texts(const std::vector<std::string>& texts, bool widen = true) {
    Row row;
    for (size_t c = 0; c < texts.size(); ++c) {
      if (texts[c].empty()) continue;
      row.emplace_back(static_cast<lxw_col_t>(c), SheetCell{SheetCell::Kind::kText, texts[c], 0, -1});
      if (widen) Widen(c, TextWidthUnits(texts[c]) + 2);
    }
    rows_.push_back(std::move(row));
    return static_cast<lxw_row_t>(rows_.size() - 1);
  }
  lxw_row_t Blank() { return Texts({}); }

  // The last row's text is struck out.
  void StrikeLast() {
    if (struck_.size() < rows_.size()) struck_.resize(rows_.size(), false);
    if (!rows_.empty()) struck_[rows_.size() - 1] = true;
  }
  bool Struck(size_t r) const { return r < struck_.size() && struck_[r]; }

  // A figure's value in column c of the last row: numbers rounded in decimal to its digits.
  void Figure(lxw_col_t c, const task::FigureCell& v, int decimals) {
    SheetCell cell;
    switch (v.kind) {
      case task::FigureCell::Kind::kNull:
      case task::FigureCell::Kind::kJson: return;  // no cell
      case task::FigureCell::Kind::kNumber:
        cell.kind = SheetCell::Kind::kNumber;
        cell.number = task::RoundTo(v.number, decimals);
        cell.decimals = decimals;
        break;
      case task::FigureCell::Kind::kInteger:
        cell.kind = SheetCell::Kind::kNumber;
        cell.number = static_cast<double>(v.integer);
        break;
      case task::FigureCell::Kind::kText:
      case task::FigureCell::Kind::kBool:
        cell.text = task::FigureText(v, decimals);
        Widen(c, TextWidthUnits(cell.text) + 2);
        break;
    }
    rows_.back().emplace_back(c, std::move(cell));
  }
  // A JSON value (the event test's figures) in column c of the last row.
  void Json(lxw_col_t c, const util::Json& v) {
    if (v.is_number()) {
      rows_.back().emplace_back(c, SheetCell{SheetCell::Kind::kNumber, "", v.get<double>(), -1});
    } else if (v.is_string()) {
      rows_.back().emplace_back(c, SheetCell{SheetCell::Kind::kText, v.get<std::string>(), 0, -1});
      Widen(c, TextWidthUnits(v.get<std::string>()) + 2);
    } else if (v.is_boolean()) {
      rows_.back().emplace_back(c, SheetCell{SheetCell::Kind::kText, v.get<bool>() ? "是" : "否", 0, -1});
    }
  }

  // A long text in column c of the last row that runs over the empty cells to its right; its
  // column keeps its width.
  void Spill(lxw_col_t c, const std::string& text) {
    if (!text.empty()) rows_.back().emplace_back(c, SheetCell{SheetCell::Kind::kText, text, 0, -1});
  }

  void Widen(size_t c, double w) {
    if (widths_.size() <= c) widths_.resize(c + 1, 10);
    widths_[c] = std::max(widths_[c], std::min(w, 40.0));
  }

  const std::vector<Row>& rows() const { return rows_; }
  const std::vector<double>& widths() const { return widths_; }

 private:
  std::vector<Row> rows_;
  std::vector<double> widths_;
  std::vector<bool> struck_;  // by row
};

// The study's identity: one label and value per row.
void AddIdentityTable(const Summary& summary, SheetBuilder& b) {
  const task::StatsResult& r = summary.stats;
  const ReportIdentity& id = summary.identity;
  const auto& e = id.extraction;
  std::string window = ExtractionWindowText(e);
  if (e) window += " (" + e->Time + " 提取 " + std::to_string(e->Rows) + " 条)";
  const std::pair<const char*, std::string> identity[] = {
      {"任务", summary.title},
      {"任务编号", id.T_task_id},
      {"负责人", id.owner},
      {"验证类型", r.protocol.Study_type.empty() ? "未设定" : r.protocol.Study_type},
      {"设备分类", ClassText(e)},
      {"提取窗口", window},
      {"数据时段", PeriodText(r.Series)},
      {"报告生成", id.made},
      {"导出人", id.exporter},
  };
  for (const auto& [label, value] : identity) {
    b.Texts({label});
    b.Spill(1, value);
  }
  if (r.protocol.CorrectedOrDefault()) {
    b.Texts({"校准修正"});
    b.Spill(1, kCorrectedNote);
  }
}

void AddCriteriaTable(const task::StatsResult& r, SheetBuilder& b) {
  b.Texts({"判定项", "要求", "实测", "结论"});
  for (const auto& c : r.criteria)
    b.Texts({c.Title, c.Limit, c.Value, c.Pass ? task::kVerdictPass : task::kVerdictFail});
  b.Texts({"结论", r.Verdict});
}

// The probes: number, SN, id, readings, first and last record, calibration and the gaps listed.
void AddProbeTable(const task::StatsResult& r, SheetBuilder& b) {
  std::vector<std::string> probe_headers = {"序号", "SN", "编号", "读数 (条)", "首条记录", "末条记录"};
  probe_headers.insert(probe_headers.end(), std::begin(kProbeCalibrationColumns), std::end(kProbeCalibrationColumns));
  probe_headers.insert(probe_headers.end(), {"缺口 (处)", "缺口"});
  b.Texts(probe_headers, false);
  const lxw_col_t gaps_col = static_cast<lxw_col_t>(probe_headers.size() - 2);
  for (size_t i = 0; i < r.Series.size(); ++i) {
    const auto& x = r.Series[i];
    std::string gaps;
    for (const auto& g : x.Gaps)
      gaps += (gaps.empty() ? "" : "、") + g.Time_start + " 起 " + task::DurationText(g.Seconds);
    if (x.Gaps_total > static_cast<int64_t>(x.Gaps.size())) gaps += " …… 共 " + std::to_string(x.Gaps_total) + " 处";
    std::vector<std::string> cells = {"", x.T_sn, "", "", x.Time_start, x.Time_end};
    for (auto& cell : ProbeCalibrationCells(x.Cal, "; ")) cells.push_back(std::move(cell));
    cells.insert(cells.end(), {"", ""});
    b.Texts(cells);
    b.Figure(0, task::FigureCell::Integer(static_cast<int64_t>(i + 1)), 0);
    b.Figure(2, task::FigureCell::Integer(x.T_id), 0);
    b.Figure(3, task::FigureCell::Integer(x.N), 0);
    b.Figure(gaps_col, task::FigureCell::Integer(x.Gaps_total), 0);
    b.Spill(gaps_col + 1, gaps);  // the last column
  }
}

// The series figures shown in reports, one row per series.
void AddSeriesFigureTable(const task::StatsResult& r, SheetBuilder& b) {
  std::vector<const task::SeriesFigure*> series;
  for (const auto& f : task::SeriesFigures())
    if ((f.use & task::kInReport) && f.shown(r)) series.push_back(&f);
  std::vector<std::string> headers;
  for (const auto* f : series) headers.push_back(FigureHeader(f->title, f->unit));
  b.Texts(headers);
  for (const auto& x : r.Series) {
    b.Texts({});
    for (size_t c = 0; c < series.size(); ++c)
      b.Figure(static_cast<lxw_col_t>(c), series[c]->value(r, x), series[c]->decimals);
  }
}

// The task figures shown in reports: a header and its value per row.
void AddTaskFigures(const task::StatsResult& r, SheetBuilder& b) {
  for (const auto& f : task::TaskFigures()) {
    if (!(f.use & task::kInReport) || !f.shown(r)) continue;
    b.Texts({FigureHeader(f.title, f.unit)});
    b.Figure(1, f.value(r), f.decimals);
  }
}

// The event test, when there is one: its figures flattened into one header row and one value row,
// then its per-series figures under one header row.
void AddEventTables(const task::StatsResult& r, SheetBuilder& b) {
  if (r.options.event.type == task::StatsEventType::kNone) return;
  util::Json event = task::StatsJson(r).at("Event");
  const util::Json event_series = event["Series"];
  event.erase("Series");
  std::vector<std::string> keys;
  std::vector<util::Json> values;
  FlattenInto(event, "", keys, values);
  b.Blank();
  std::vector<std::string> texts;
  for (const auto& k : keys) texts.push_back(EventHeader(k));
  b.Texts(texts);
  b.Texts({});
  for (size_t c = 0; c < values.size(); ++c) b.Json(static_cast<lxw_col_t>(c), values[c]);
  b.Blank();
  bool header = false;
  for (const auto& s : event_series) {
    keys.clear();
    values.clear();
    FlattenInto(s, "", keys, values);
    if (!header) {
      texts.clear();
      for (const auto& k : keys) texts.push_back(EventHeader(k));
      b.Texts(texts);
      header = true;
    }
    b.Texts({});
    for (size_t c = 0; c < values.size(); ++c) b.Json(static_cast<lxw_col_t>(c), values[c]);
  }
}

// The tables of the summary sheet, top to bottom: the study's identity, the criteria with the
// verdict, the probes with their sources and gaps, the series figures, the task figures and the
// event test.
void BuildSummaryTables(const Summary& summary, SheetBuilder& b) {
  const task::StatsResult& r = summary.stats;
  AddIdentityTable(summary, b);
  b.Blank();
  AddCriteriaTable(r, b);
  b.Blank();
  AddProbeTable(r, b);
  b.Blank();
  AddSeriesFigureTable(r, b);
  b.Blank();
  AddTaskFigures(r, b);
  AddEventTables(r, b);
}

}  // namespace

// The signature block below the tables: "签署", one row per signature (a void one struck out), the
// record digest and whether the data is the record signed; "未签署" alone without signatures.
void BuildSignOff(const task::SignOffBlock& block, SheetBuilder& b) {
  b.Blank();
  b.Texts({kSignOffHeading});
  if (block.signatures.empty()) {
    b.Texts({kSignOffNone});
  } else {
    b.Texts(std::vector<std::string>(std::begin(kSignOffColumns), std::end(kSignOffColumns)));
    for (const auto& line : block.signatures) {
      b.Texts(SignOffCells(line));
      if (line.Void) b.StrikeLast();
    }
  }
  b.Texts({});
  b.Spill(0, SignOffDigestText(block));
  if (!block.signatures.empty()) b.Texts({block.matches ? kSignOffMatches : kSignOffDiffers});
}

namespace {

// Columns the tables take: at least nine, as the gap list runs over a few.
size_t TableColumns(const SheetBuilder& tables) {
  size_t table_cols = std::max<size_t>(tables.widths().size(), 9);
  for (const auto& row : tables.rows())
    for (const auto& [c, cell] : row) table_cols = std::max<size_t>(table_cols, c + 1u);
  return table_cols;
}

// Every distinct reading time of the curves, in order.
std::vector<int64_t> ReadingTimes(const std::vector<Curve>& curves) {
  std::vector<int64_t> times;
  size_t n = 0;
  for (const auto& c : curves) n += c.points.size();
  times.reserve(n);
  for (const auto& c : curves)
    for (const auto& p : c.points) times.push_back(p.first);
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  return times;
}

struct SummaryFormats {
  lxw_format* tenth;
  lxw_format* hundredth;
  lxw_format* struck;

  lxw_format* For(int decimals) const { return decimals == 1 ? tenth : decimals == 2 ? hundredth : nullptr; }
};

// Row r of the tables: numbers in the format of their decimals, texts struck out on a struck row.
lxw_error WriteTableRow(lxw_worksheet* sheet, lxw_row_t r, const SheetBuilder& tables, const SummaryFormats& formats) {
  for (const auto& [c, cell] : tables.rows()[r]) {
    lxw_error err;
    if (cell.kind == SheetCell::Kind::kNumber) {
      err = worksheet_write_number(sheet, r, c, cell.number, formats.For(cell.decimals));
    } else {
      const std::string text = SanitizeUtf8(cell.text);
      err = worksheet_write_string(sheet, r, c, text.c_str(), tables.Struck(r) ? formats.struck : nullptr);
    }
    if (err) return err;
  }
  return LXW_NO_ERROR;
}

// A curve's reading as the chart data holds it: the value to one decimal (FormatTenth) read back,
// without a string per point.
double TenthValue(float value) {
  char buf[64];
  const char* end = std::to_chars(buf, buf + sizeof buf, static_cast<double>(value), std::chars_format::fixed, 1).ptr;
  double out = 0;
  std::from_chars(buf, end, out);
  return out;
}

}  // namespace

// The summary sheet as AddSummary writes it. The chart data stands from data_col: a header row
// ("记录时间" and each curve's name), then per reading time its text and each curve's reading
// then, row-major in values and has (none where a curve has no reading: a gap in the line).
struct XlsxSummarySheet::Layout {
  SheetBuilder tables;
  lxw_row_t tables_end = 0;  // the first row after the tables
  lxw_col_t data_col = 0;
  std::vector<std::string> names;       // the chart data's column headers after the time's
  std::vector<std::string> time_texts;  // per reading time
  std::vector<double> values;           // time_texts.size() x names.size()
  std::vector<char> has;                // ... whether the curve has a reading then
};

XlsxSummarySheet::XlsxSummarySheet(const Summary& summary) : layout_(std::make_unique<Layout>()) {
  Layout& l = *layout_;
  BuildSummaryTables(summary, l.tables);
  if (summary.signoff) BuildSignOff(*summary.signoff, l.tables);
  l.tables_end = static_cast<lxw_row_t>(l.tables.rows().size());
  l.data_col = static_cast<lxw_col_t>(TableColumns(l.tables) + 1);

  const auto& curves = summary.temperature;
  if (curves.empty()) return;
  for (const auto& c : curves) l.names.push_back(SanitizeUtf8(c.name) + " (℃)");
  const std::vector<int64_t> times = ReadingTimes(curves);
  const size_t n = curves.size();
  l.time_texts.reserve(times.size());
  l.values.assign(times.size() * n, 0);
  l.has.assign(times.size() * n, 0);
  std::vector<size_t> cursor(n, 0);  // each curve's next point
  for (size_t k = 0; k < times.size(); ++k) {
    const int64_t x = times[k];
    l.time_texts.push_back(CurveTimeText(x));
    for (size_t i = 0; i < n; ++i) {
      const auto& pts = curves[i].points;
      size_t& at = cursor[i];
      if (at >= pts.size() || pts[at].first != x) continue;
      l.values[k * n + i] = TenthValue(pts[at].second);
      l.has[k * n + i] = 1;
      while (at < pts.size() && pts[at].first == x) ++at;  // one value per time
    }
  }
}

XlsxSummarySheet::~XlsxSummarySheet() = default;
XlsxSummarySheet::XlsxSummarySheet(XlsxSummarySheet&&) noexcept = default;
XlsxSummarySheet& XlsxSummarySheet::operator=(XlsxSummarySheet&&) noexcept = default;

namespace {

// Row r of the chart data (r = 0: the header row).
lxw_error WriteChartDataRow(lxw_worksheet* sheet, lxw_row_t r, const XlsxSummarySheet::Layout& l, lxw_format* tenth) {
  lxw_error err = LXW_NO_ERROR;
  const size_t n = l.names.size();
  if (r == 0) {
    err = worksheet_write_string(sheet, 0, l.data_col, "记录时间", nullptr);
    for (size_t i = 0; i < n && !err; ++i)
      err = worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(l.data_col + 1 + i), l.names[i].c_str(), nullptr);
  } else if (r <= l.time_texts.size()) {
    const size_t k = r - 1;
    err = worksheet_write_string(sheet, r, l.data_col, l.time_texts[k].c_str(), nullptr);
    for (size_t i = 0; i < n && !err; ++i)
      if (l.has[k * n + i])
        err = worksheet_write_number(sheet, r, static_cast<lxw_col_t>(l.data_col + 1 + i), l.values[k * n + i], tenth);
  }
  return err;
}

// The text of a number cell as the writer prints it ("%.16G"): 16 significant digits, trailing
// zeros dropped, an upper-case exponent.
std::string_view NumberText(double v, char (&buf)[40]) {
  const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 16).ptr;
  for (char* p = buf; p != end; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  return {buf, static_cast<size_t>(end - buf)};
}

// Whether a text goes into an inline string cell as it is: no character to escape, no space at
// either end (the time texts of the chart data).
bool PlainCellText(const std::string& text) {
  if (text.empty() || text.front() == ' ' || text.back() == ' ') return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == ':' || c == ' '; });
}

// The chart data's rows from `first` on, where nothing but the chart data stands, written as the
// sheet's row XML straight into the row file the workbook keeps in constant-memory mode: the same
// bytes worksheet_write_string and worksheet_write_number would leave there (a row's cells in
// column order, inline strings, numbers "%.16G" with the tenth format's index), without a library
// cell per reading. The row the library holds is written out first, and the sheet's dimensions
// take in the cells written. kNotHere (nothing written) when the sheet is not in that mode or a
// time text would need escaping: the caller then writes these rows through the library.
enum class Direct { kWritten, kNotHere, kFailed };
Direct WriteChartRowsDirect(lxw_worksheet* sheet, lxw_row_t first, const XlsxSummarySheet::Layout& l,
                            lxw_format* tenth) {
  if (!sheet->optimize || !sheet->optimize_tmpfile) return Direct::kNotHere;
  for (size_t k = first - 1; k < l.time_texts.size(); ++k)
    if (!PlainCellText(l.time_texts[k])) return Direct::kNotHere;
  lxw_worksheet_write_single_row(sheet);
  const size_t n = l.names.size();
  std::vector<std::string> columns(n + 1);
  for (size_t i = 0; i <= n; ++i) {
    char name[LXW_MAX_COL_NAME_LENGTH];
    lxw_col_to_name(name, static_cast<lxw_col_t>(l.data_col + i), LXW_FALSE);
    columns[i] = name;
  }
  const int32_t style = lxw_format_get_xf_index(tenth);
  const std::string style_attr = style ? " s=\"" + std::to_string(style) + "\"" : "";
  std::string xml;
  xml.reserve(1 << 17);
  lxw_col_t last_col = l.data_col;
  bool ok = true;
  const auto last = static_cast<lxw_row_t>(l.time_texts.size());
  for (lxw_row_t r = first; r <= last && ok; ++r) {
    const size_t k = r - 1;
    const std::string row = std::to_string(r + 1);
    xml.append("<row r=\"").append(row).append("\">");
    xml.append("<c r=\"").append(columns[0]).append(row).append("\" t=\"inlineStr\"><is><t>");
    xml.append(l.time_texts[k]).append("</t></is></c>");
    for (size_t i = 0; i < n; ++i) {
      if (!l.has[k * n + i]) continue;
      char buf[40];
      xml.append("<c r=\"").append(columns[i + 1]).append(row).append("\"").append(style_attr).append("><v>");
      xml.append(NumberText(l.values[k * n + i], buf)).append("</v></c>");
      last_col = std::max(last_col, static_cast<lxw_col_t>(l.data_col + 1 + i));
    }
    xml.append("</row>");
    if (xml.size() >= (1u << 16) || r == last) {
      ok = std::fwrite(xml.data(), 1, xml.size(), sheet->optimize_tmpfile) == xml.size();
      xml.clear();
    }
  }
  sheet->dim_rowmin = std::min(sheet->dim_rowmin, first);
  sheet->dim_rowmax = std::max(sheet->dim_rowmax, last);
  sheet->dim_colmin = std::min(sheet->dim_colmin, l.data_col);
  sheet->dim_colmax = std::max(sheet->dim_colmax, last_col);
  sheet->optimize_row->row_num = last;
  return ok ? Direct::kWritten : Direct::kFailed;
}

// The temperature chart over the chart data, placed below the tables; the failure's text or "".
std::string AddTemperatureChart(lxw_workbook* workbook, lxw_worksheet* sheet, size_t curve_count,
                                lxw_col_t data_col, lxw_row_t last, lxw_row_t tables_end) {
  lxw_chart* chart = workbook_add_chart(workbook, LXW_CHART_LINE);
  if (!chart) return "xlsx: cannot add the chart";
  for (size_t i = 0; i < curve_count; ++i) {
    lxw_chart_series* series = chart_add_series(chart, nullptr, nullptr);
    if (!series) return "xlsx: cannot add a chart series";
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
  const lxw_error err = worksheet_insert_chart_opt(sheet, tables_end + 1, 0, chart, &opt);
  if (err != LXW_NO_ERROR) return ErrorText("xlsx chart", err);
  return "";
}

}  // namespace

void XlsxReport::AddSummary(const Summary& summary) {
  if (!workbook_ || !error_.empty()) return;
  AddSummary(XlsxSummarySheet(summary));
}

void XlsxReport::AddSummary(const XlsxSummarySheet& prepared) {
  if (!workbook_ || !error_.empty()) return;
  lxw_worksheet* sheet = workbook_add_worksheet(workbook_, kSummarySheet);
  if (!sheet) {
    error_ = "xlsx: cannot add the summary sheet";
    return;
  }
  const XlsxSummarySheet::Layout& l = *prepared.layout_;
  const SheetBuilder& tables = l.tables;
  const lxw_row_t tables_end = l.tables_end;
  const lxw_col_t data_col = l.data_col;
  const bool chart_data = !l.names.empty();

  for (lxw_col_t c = 0; c < tables.widths().size(); ++c)
    worksheet_set_column(sheet, c, c, LibraryWidthFor(tables.widths()[c]), nullptr);
  worksheet_set_column(sheet, data_col, data_col, LibraryWidthFor(20), nullptr);
  const SummaryFormats formats{workbook_add_format(workbook_), workbook_add_format(workbook_),
                               workbook_add_format(workbook_)};
  if (!formats.tenth || !formats.hundredth || !formats.struck) {
    error_ = "xlsx: cannot add a cell format";
    return;
  }
  format_set_num_format(formats.tenth, "0.0");
  format_set_num_format(formats.hundredth, "0.00");
  format_set_font_strikeout(formats.struck);

  // Rows strictly in order (the workbook keeps one row in memory at a time). Below the tables the
  // chart data goes straight to the row file when it can.
  const lxw_row_t last_row = std::max<lxw_row_t>(tables_end, static_cast<lxw_row_t>(l.time_texts.size() + 1));
  const lxw_row_t alone = std::max<lxw_row_t>(tables_end, 1);  // the first row of chart data alone
  lxw_error err = LXW_NO_ERROR;
  for (lxw_row_t r = 0; r < last_row && err == LXW_NO_ERROR; ++r) {
    if (r < tables_end) err = WriteTableRow(sheet, r, tables, formats);
    if (err || !chart_data) continue;
    if (r == alone) {
      const Direct direct = WriteChartRowsDirect(sheet, r, l, formats.tenth);
      if (direct == Direct::kFailed) err = LXW_ERROR_CREATING_TMPFILE;  // the row file could not be written
      if (direct != Direct::kNotHere) break;
    }
    err = WriteChartDataRow(sheet, r, l, formats.tenth);
  }
  if (err != LXW_NO_ERROR) {
    error_ = ErrorText("xlsx summary", err);
    return;
  }
  if (!chart_data || l.time_texts.empty()) return;
  error_ = AddTemperatureChart(workbook_, sheet, l.names.size(), data_col, static_cast<lxw_row_t>(l.time_texts.size()),
                               tables_end);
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

#include "report/xlsx_export.h"

#include <xlsxwriter.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "report/utf8.h"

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

#include "report/export_controller.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "account/token.h"
#include "app/config.h"
#include "http/params.h"
#include "http/reply.h"
#include "ops/metrics.h"
#include "report/export_name.h"
#include "report/report_row.h"
#include "storage/qiniu.h"
#include "task/task_data_model.h"
#include "task/task_model.h"

namespace report {
namespace {

constexpr const char* kReadFailed = "the task data could not be read";

// One line on the standard output.
void PrintLine(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void CopyRow(const task::TaskData_& from, ReportRow& to) {
  to.T_id = from.T_id;
  to.T_sn = from.T_sn;
  to.T_t = from.T_t;
  to.T_rh = from.T_rh;
  to.T_time = from.T_time;
}

// Hands every selected row to `add`, reusing one ReportRow. False when a read failed.
template <class Add>
bool StreamRows(app::Context& ctx, const ExportSelection& sel, Add&& add) {
  ReportRow row;
  return task::ForEach_TaskData(ctx, sel.T_task_id, sel.T_sn_list, sel.Time_start, sel.Time_end,
                                [&](const task::TaskData_& r) {
                                  CopyRow(r, row);
                                  add(row);
                                  return true;
                                });
}

// The export directory below the working directory; a failure shows up when the file is created.
void EnsureExportDir() {
  std::error_code ec;
  std::filesystem::create_directories(std::string(kExportDir), ec);
}

// The request's selection, for the stored task's own id.
ExportSelection ReadSelection(const http::Params& p, const std::string& T_task_id) {
  return ExportSelection{T_task_id, SplitSnList(p.Text("T_sn_list")), p.Text("Time_start"),
                         p.Text("Time_end")};
}

std::string PublicLink(const std::string& key) { return std::string(app::OssQiniu) + "/" + key; }

// Duration and file size of a finished export, for the metrics page.
void RecordExport(app::Context& ctx, const char* kind, double seconds, const std::string& path) {
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(path, ec);
  ops::ObserveExport(ctx.metrics.get(), kind, seconds, ec ? 0 : bytes);
}

}  // namespace

std::vector<std::string> SplitSnList(const std::string& T_sn_list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = T_sn_list.find(',', start);
    if (at == std::string::npos) {
      out.push_back(T_sn_list.substr(start));
      return out;
    }
    out.push_back(T_sn_list.substr(start, at - start));
    start = at + 1;
  }
}

XlsxResult WriteTaskXlsx(app::Context& ctx, const ExportSelection& sel, const std::string& path) {
  XlsxReport xlsx;
  XlsxResult begun = xlsx.Begin(path);
  if (!begun.ok) return begun;
  const bool read = StreamRows(ctx, sel, [&](const ReportRow& row) { xlsx.Add(row); });
  PrintLine("DeviceSensor_data: " + std::to_string(xlsx.Rows()));
  if (!read) return XlsxResult{false, kReadFailed, xlsx.Rows()};  // the destructor drops the file
  return xlsx.Finish();
}

PdfResult WriteTaskPdf(app::Context& ctx, const ExportSelection& sel, const PdfHeading& heading,
                       const std::string& path, const PdfFonts& fonts) {
  PdfReport pdf;
  PdfResult begun = pdf.Begin(path, heading, fonts);
  if (!begun.ok()) return begun;
  if (!StreamRows(ctx, sel, [&](const ReportRow& row) { pdf.Add(row); })) {
    PdfResult failed;
    failed.status = PdfStatus::kWrite;  // the document cannot be completed; the destructor drops it
    failed.error = kReadFailed;
    return failed;
  }
  return pdf.Finish();
}

bool ExportController::Upload(const std::string& path) {
  const std::shared_ptr<storage::Qiniu> store = ctx_.qiniu;
  return store && store->Pload_qiniu(path, path);
}

// /TaskData/Export_Data_Excel: the workbook is kept in "ofile/" after the upload.
void ExportController::Export_Data_Excel(const http::Request& req, http::Response& res) {
  if (!account::Verification_Admin(ctx_, http::Token(req))) return http::Send(res, http::TokenFailed());

  const http::Params p(req);
  const auto t = task::Read_Task(ctx_, p.Text("T_task_id"));
  if (!t) return http::Send(res, http::Fail(201, "T_task_id 错误!"));

  const ops::Stopwatch took;
  EnsureExportDir();
  const std::string path = NewExportName("xlsx");
  const XlsxResult saved = WriteTaskXlsx(ctx_, ReadSelection(p, t->T_task_id), path);
  if (!saved.ok) {
    // No file of this export exists: nothing is sent to the store.
    PrintLine(saved.error);
    return http::Send(res, http::Fail(203, "oss!"));
  }
  if (!Upload(path)) return http::Send(res, http::Fail(203, "oss!"));
  RecordExport(ctx_, "xlsx", took.Seconds(), path);
  http::Send(res, http::Ok(PublicLink(path)));
}

// /TaskData/Export_Data_PDF: the local file is removed once the store has it.
void ExportController::Export_Data_PDF(const http::Request& req, http::Response& res) {
  const auto user = account::Verification(ctx_, http::Token(req));
  if (!user) return http::Send(res, http::TokenFailed());

  const http::Params p(req);
  const auto t = task::Read_Task(ctx_, p.Text("T_task_id"));
  // A user exports only their own tasks; another owner's task answers as an unknown one.
  if (!t || t->T_uuid != user->T_uuid) return http::Send(res, http::Fail(201, "T_task_id 错误!"));

  const ops::Stopwatch took;
  EnsureExportDir();
  const std::string path = NewExportName("pdf");
  const ExportSelection sel = ReadSelection(p, t->T_task_id);
  const PdfResult written = WriteTaskPdf(ctx_, sel, PdfHeading{t->T_name, sel.Time_start, sel.Time_end}, path);
  if (!written.ok())
    return http::Send(res, http::Reply{static_cast<int16_t>(written.code()), "ok!", written.error});
  if (!Upload(path)) return http::Send(res, http::Fail(203, "oss!"));  // the file stays
  RecordExport(ctx_, "pdf", took.Seconds(), path);

  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) PrintLine("remove " + path + ": " + ec.message());
  http::Send(res, http::Ok(PublicLink(path)));
}

}  // namespace report

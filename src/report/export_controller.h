#pragma once
// /TaskData/Export_Data_Excel (administrators), /TaskData/Export_Data_PDF (users, their own tasks)
// and /TaskData/Export_Data_PDF_Admin (administrators, any task): the readings
// of chosen loggers of one task, within an optional time window, written as a workbook or a PDF
// table report under "ofile/", uploaded to the object store under the same relative name, and
// answered with the public link core::OssQiniu + "/" + name.
//
// Rows go straight from the database cursor into the writer, one at a time: memory stays bounded
// whatever the row count. Every export writes its own file (report::NewExportName), so concurrent
// exports never share a local path or an object key.
//
// Replies besides 200 "ok!" + link:
//   302 "请重新登录!"       wrong kind of token (Excel and PDF_Admin: administrators only, PDF:
//                           users only)
//   201 "T_task_id 错误!"   no such task
//   202 "T_min 错误!" / "T_max 错误!"   T_summary=1 with an event but without that temperature limit
//   202 "统计失败!"        T_summary=1 and the task's protocol could not be read
//   203 "oss!"             the object store refused or failed; Excel also when the workbook could
//                           not be written (nothing is uploaded then)
//   204..207 "ok!"         PDF only: font or write failure, Data = the writer's error
// Neither export writes the database or the operation log.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/mysql.h"
#include "http/params.h"
#include "http/reply.h"
#include "report/pdf_export.h"
#include "report/xlsx_export.h"
#include "task/protocol.h"
#include "task/stats.h"
#include "task/task_model.h"
#include "task/task_route.h"
#include "util/work_budget.h"

namespace ops {
class Metrics;
}
namespace storage {
class Qiniu;
}

namespace report {

// Which rows an export reads: for each serial number in order (a repeated one is read again),
// every row of that serial number within the bounds (each applied when longer than one
// character), newest first.
struct ExportSelection {
  std::string T_task_id;  // of a stored task (task::Read_Task), never the request text
  std::vector<std::string> T_sn_list;
  std::string Time_start;
  std::string Time_end;
};

// What an export adds with T_summary=1: the statistics of the exported series and window, judged
// against the task's effective protocol (the stored one with the request's parameters in place),
// the curves, and the report's identity (ReportIdentity: the owner read by `owner_uuid`, the
// extraction record, the moment of making and the exporting account).
struct SummaryRequest {
  std::string title;  // the task's name
  task::TaskProtocol protocol;
  std::string exporter{};          // the name of the account that exports (the PDF's Author)
  std::string exporter_account{};  // its login name
  std::string owner_uuid{};        // the task's user (T_uuid); "" without one
};

// Streams the selected rows into a new workbook at `path`, printing "DeviceSensor_data: N" on the
// standard output before saving. Fails (no file left) when the workbook cannot be written or the
// rows cannot be read; `error` then says which.
// With a summary request the workbook gets its second sheet "统计" (XlsxReport::AddSummary) and
// the data sheet its source column (XlsxSheet::kWithSource).
// The rows are read on `readers` pooled connections at once (1 or 2; 2 reads the next series while
// one is written).
XlsxResult WriteTaskXlsx(db::Pool& pool, const ExportSelection& sel, const std::string& path,
                         const SummaryRequest* summary = nullptr, int readers = 2);

// Streams the selected rows into a new PDF report at `path`. Font and write failures carry their
// status (204..207); a failed read of the rows is a write failure (kWrite), no file left. With a
// summary request the summary pages (pdf_summary.h) come before the table pages and the document
// is the standalone report (PdfStandalone: footers, repeated header rows, source column, document
// information). `readers` as for WriteTaskXlsx.
PdfResult WriteTaskPdf(db::Pool& pool, const ExportSelection& sel, const PdfHeading& heading,
                       const std::string& path, const PdfFonts& fonts = {}, const SummaryRequest* summary = nullptr,
                       int readers = 2);

class ExportController {
 public:
  // long_work: the share exports run in; metrics and qiniu: the start-up's slots of the metrics and
  // the object-store client, read per export (either may be empty: nothing is counted, nothing
  // uploaded).
  ExportController(db::Pool& pool, util::WorkBudget& long_work,
                   const std::shared_ptr<ops::Metrics>& metrics, const std::shared_ptr<storage::Qiniu>& qiniu)
      : pool_(pool), long_work_(long_work), metrics_(metrics), qiniu_(qiniu) {}

  task::AdminTaskRoute Export_Data_Excel, Export_Data_PDF_Admin;
  task::UserTaskRoute Export_Data_PDF;

 private:
  // Writes the export's file at `path`: the failure's reply, or nothing when the file is complete.
  using WriteFile = std::function<std::optional<http::Reply>(const std::string& path, const ExportSelection& sel,
                                                             const SummaryRequest* summary, int readers)>;

  // The PDF export of the resolved task t, `exporter` (name) and `exporter_account` (login name)
  // being the account named in a summary.
  void ExportPdf(const http::Params& p, http::Response& res, const task::Task& t, const std::string& exporter,
                 const std::string& exporter_account);
  // The steps every export shares around writing its file: the summary request read (a refused one
  // answered), the long-work share entered (a second connection, when the share has room, reads
  // ahead), the file of `kind` ("xlsx", "pdf") written by `write` under a new name, uploaded and
  // counted; the local file stays after the upload when keep_local.
  void Export(const http::Params& p, http::Response& res, const task::Task& t, const std::string& exporter,
              const std::string& exporter_account, const char* kind, bool keep_local, const WriteFile& write);
  // Uploads `path` under the same key through the object-store client.
  bool Upload(const std::string& path);

  db::Pool& pool_;
  util::WorkBudget& long_work_;
  const std::shared_ptr<ops::Metrics>& metrics_;
  const std::shared_ptr<storage::Qiniu>& qiniu_;
};

}  // namespace report

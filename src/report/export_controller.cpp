#include "report/export_controller.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "core/config.h"
#include "core/long_work.h"
#include "http/outcomes.h"
#include "http/params.h"
#include "http/reply.h"
#include "logs/println.h"
#include "ops/metrics.h"
#include "report/export_name.h"
#include "report/pdf_summary.h"
#include "report/report_row.h"
#include "report/row_pipe.h"
#include "report/summary.h"
#include "storage/qiniu.h"
#include "task/batch_text.h"
#include "task/calibration.h"
#include "task/origin.h"
#include "task/selection.h"
#include "task/signoff.h"
#include "task/stats_rows.h"
#include "task/stats_params.h"
#include "task/task_data_model.h"
#include "task/task_model.h"
#include "util/time.h"

namespace report {
namespace {

constexpr const char* kReadFailed = "the task data could not be read";

// A stored reading (one decimal) in tenths, as the statistics take it.
int64_t TenthsOf(float value) { return std::llround(static_cast<double>(value) * 10); }

void CopyRow(const task::TaskData_& from, const task::OriginMap& origins, ReportRow& to) {
  to.T_id = from.T_id;
  to.T_sn = from.T_sn;
  to.T_t = from.T_t;
  to.T_rh = from.T_rh;
  to.T_time = from.T_time;
  to.origin = task::OriginOf(origins, from.ID);
  to.id = from.ID;
  to.t_null = from.T_t_null;
  to.rh_null = from.T_rh_null;
}

// The summary's statistics gathered from the rows the workbook writes, so that the task is read
// once: each row of the selection once (a serial number listed twice, or in two cases, streams
// its rows twice), with its values in tenths and its time as the statistics take them.
class SummaryRows {
 public:
  void Add(const ReportRow& row) {
    if (!seen_.insert(row.id).second) return;
    auto tenths = [](float v, bool null) {
      return null ? std::nullopt : std::optional<int64_t>(TenthsOf(v));
    };
    rows_.Add(row.T_sn, row.T_id, tenths(row.T_t, row.t_null), tenths(row.T_rh, row.rh_null),
              task::ToSecondsOfText(row.T_time), row.id, row.origin);
  }
  std::optional<task::StatsResult> Finish(db::Pool& pool, const ExportSelection& sel, const SummaryRequest& req,
                                          const task::StatsRowFn& on_row) {
    return rows_.Finish(pool, sel.T_task_id, task::SelectTaskData(sel.T_sn_list, sel.Time_start, sel.Time_end),
                        sel.Time_end, req.protocol, on_row);
  }

 private:
  task::StatsRows rows_;
  std::unordered_set<int64_t> seen_;
};

// The corrected values of a row by the certificates of its logger (raw where none is in force),
// as the statistics correct them.
void CorrectRow(task::TaskCertificates::Cursor& cursor, ReportRow& row) {
  const int64_t t10 = TenthsOf(row.T_t);
  const int64_t rh10 = TenthsOf(row.T_rh);
  const auto at = task::ToSecondsOfText(row.T_time);
  const task::TaskCertificates::Stretch* in_force = at ? cursor.At(*at) : nullptr;
  row.T_t10_corrected = task::CorrectT10(in_force, t10);
  row.T_rh10_corrected = task::CorrectRH10(in_force, rh10);
}

// Hands every selected row to `add`, in order: the series are read on `readers` other threads (one
// statement per serial number; with two, the next one already runs while a series is written) and
// reach `add` on this one through small bounded queues. The task's origins are read once, before
// the rows, and only read while the readers run; so are the certificates when `certs` is given,
// whose corrections then fill the rows' corrected values. False when a read failed.
template <class Add>
bool StreamRows(db::Pool& pool, const ExportSelection& sel, int readers, const task::TaskCertificates* certs,
                Add&& add) {
  const auto origins = task::Read_TaskData_Origins(pool, sel.T_task_id);
  if (!origins) return false;
  return PipeSeries(
      sel.T_sn_list.size(),
      [&](std::size_t series, const RowSink& sink) {
        ReportRow row;
        std::string logger;
        task::TaskCertificates::Cursor cursor;
        return task::ForEach_TaskData(pool, sel.T_task_id, {sel.T_sn_list[series]}, sel.Time_start,
                                      sel.Time_end, [&](const task::TaskData_& r) {
                                        CopyRow(r, *origins, row);
                                        if (certs) {
                                          if (row.T_sn != logger) {
                                            logger = row.T_sn;
                                            cursor = task::TaskCertificates::Cursor(certs->Of(logger));
                                          }
                                          CorrectRow(cursor, row);
                                        }
                                        return sink(row);
                                      })
            .ok();
      },
      [&](const ReportRow& row) { add(row); }, static_cast<std::size_t>(readers));
}

// The certificates of the selection's loggers when the summary asks for corrected values; `failed`
// is set when they could not be read.
std::optional<task::TaskCertificates> CertificatesFor(db::Pool& pool, const ExportSelection& sel,
                                                      const SummaryRequest* summary, bool& failed) {
  failed = false;
  if (!summary || !summary->protocol.CorrectedOrDefault()) return std::nullopt;
  auto certs = task::TaskCertificates::Read(pool, sel.T_sn_list);
  failed = !certs;
  return certs;
}

// The export directory below the working directory; a failure shows up when the file is created.
void EnsureExportDir() {
  std::error_code ec;
  std::filesystem::create_directories(std::string(kExportDir), ec);
}

// The request's selection, for the stored task's own id.
ExportSelection ReadSelection(const http::Params& p, const std::string& T_task_id) {
  return ExportSelection{T_task_id, task::SplitAll(p.Text("T_sn_list"), ','), p.Text("Time_start"),
                         p.Text("Time_end")};
}

// T_summary=1 asks for the summary, judged against the task's stored protocol with the request's
// parameters in place. They are read leniently (a malformed one is left out); an event without
// both temperature limits is refused with the message in `error`.
std::optional<SummaryRequest> ReadSummaryRequest(db::Pool& pool, const http::Params& p, const task::Task& t,
                                                 const std::string& exporter, const std::string& exporter_account,
                                                 std::string& error) {
  if (p.Text("T_summary") != "1") return std::nullopt;
  SummaryRequest req{t.T_name, {}, exporter, exporter_account, t.T_uuid};
  if (task::Read_TaskProtocol(pool, t.T_task_id, req.protocol) == task::ProtocolRead::kFailed) {
    error = http::outcome::kStatsFailed.msg;
    return req;
  }
  error = task::EffectiveProtocol(p, task::ParamMode::kLenient, req.protocol);
  return req;
}

// The statistics of the selection and its curves, from one pass over its rows: the rows already
// gathered when given, else a read of their own.
// With `sign_off_alongside` the signature block (which recomputes the record digest, a read of the
// whole task) is read on another thread while the statistics are, on a second connection of the
// export's share.
std::optional<Summary> MakeSummary(db::Pool& pool, const ExportSelection& sel, const SummaryRequest& req,
                                   SummaryRows* gathered = nullptr, bool sign_off_alongside = false) {
  std::future<std::optional<task::SignOffBlock>> sign_off;
  if (sign_off_alongside)
    sign_off = std::async(std::launch::async, [&pool, id = sel.T_task_id] { return task::Read_SignOff(pool, id); });
  CurveCollector curves;
  auto stats = gathered ? gathered->Finish(pool, sel, req, curves.Sink())
                        : task::Read_TaskData_Stats(pool, sel.T_task_id, sel.T_sn_list, sel.Time_start, sel.Time_end,
                                                    req.protocol, curves.Sink());
  if (!stats) return std::nullopt;
  Summary s;
  s.title = req.title;
  s.stats = std::move(*stats);
  s.identity.T_task_id = sel.T_task_id;
  s.identity.owner = "无";
  if (!req.owner_uuid.empty())
    if (const auto owner = account::Read_User_ByT_uuid(pool, req.owner_uuid))
      s.identity.owner = AccountText(owner->T_name, owner->T_user);
  s.identity.extraction = task::Read_TaskExtraction(pool, sel.T_task_id);
  s.identity.made = MadeText(util::Time::Now().UnixSeconds());
  s.identity.exporter = AccountText(req.exporter, req.exporter_account);
  s.signoff = sign_off.valid() ? sign_off.get() : task::Read_SignOff(pool, sel.T_task_id);
  if (!s.signoff) return std::nullopt;
  std::vector<std::pair<std::string, int32_t>> order;
  for (const auto& x : s.stats.Series) order.emplace_back(x.T_sn, x.T_id);
  curves.Finish(order, s.temperature, s.humidity);
  return s;
}

std::string PublicLink(const std::string& key) { return std::string(core::OssQiniu) + "/" + key; }

// Duration and file size of a finished export, for the metrics page.
void RecordExport(ops::Metrics* metrics, const char* kind, double seconds, const std::string& path) {
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(path, ec);
  ops::ObserveExport(metrics, kind, seconds, ec ? 0 : bytes);
}

}  // namespace

XlsxResult WriteTaskXlsx(db::Pool& pool, const ExportSelection& sel, const std::string& path,
                         const SummaryRequest* summary, int readers) {
  bool certs_failed = false;
  const auto certs = CertificatesFor(pool, sel, summary, certs_failed);
  if (certs_failed) return XlsxResult{false, kReadFailed, 0};
  XlsxReport xlsx;
  const XlsxSheet form = !summary ? XlsxSheet::kPlain : certs ? XlsxSheet::kWithCorrected : XlsxSheet::kWithSource;
  XlsxResult begun = xlsx.Begin(path, "", form);
  if (!begun.ok) return begun;
  // The summary's figures come from the rows written; without a list of serial numbers the data
  // sheet holds none while the summary covers every series, so it reads them itself.
  std::optional<SummaryRows> gathered;
  if (summary && !sel.T_sn_list.empty()) gathered.emplace();
  const bool read = StreamRows(pool, sel, readers, certs ? &*certs : nullptr, [&](const ReportRow& row) {
    xlsx.Add(row);
    if (gathered) gathered->Add(row);
  });
  logs::Echo("DeviceSensor_data: " + std::to_string(xlsx.Rows()) + "\n");
  if (!read) return XlsxResult{false, kReadFailed, xlsx.Rows()};  // the destructor drops the file
  if (summary) {
    const auto s = MakeSummary(pool, sel, *summary, gathered ? &*gathered : nullptr);
    if (!s) return XlsxResult{false, kReadFailed, xlsx.Rows()};
    xlsx.AddSummary(*s);
  }
  return xlsx.Finish();
}

PdfResult WriteTaskPdf(db::Pool& pool, const ExportSelection& sel, const PdfHeading& heading,
                       const std::string& path, const PdfFonts& fonts, const SummaryRequest* summary,
                       int readers) {
  bool certs_failed = false;
  const auto certs = CertificatesFor(pool, sel, summary, certs_failed);
  PdfReport pdf;
  PdfStandalone standalone;
  if (summary) standalone = {true, sel.T_task_id, summary->exporter, "", false, certs.has_value()};
  PdfResult begun = pdf.Begin(path, heading, fonts, standalone);
  if (!begun.ok()) return begun;
  auto read_failed = [] {
    PdfResult failed;
    failed.status = PdfStatus::kWrite;  // the document cannot be completed; the destructor drops it
    failed.error = kReadFailed;
    return failed;
  };
  if (certs_failed) return read_failed();
  if (summary) {
    // The summary pages come first: statistics and curves from a pass of their own.
    const auto s = MakeSummary(pool, sel, *summary, nullptr, readers >= 2);
    if (!s) return read_failed();
    if (s->signoff->approved) pdf.MarkApproved();  // before the first page's footer
    DrawSummaryPages(pdf, *s);
  }
  if (!StreamRows(pool, sel, readers, certs ? &*certs : nullptr, [&](const ReportRow& row) { pdf.Add(row); })) {
    PdfResult failed;
    failed.status = PdfStatus::kWrite;  // the document cannot be completed; the destructor drops it
    failed.error = kReadFailed;
    return failed;
  }
  return pdf.Finish();
}

bool ExportController::Upload(const std::string& path) {
  const std::shared_ptr<storage::Qiniu> store = qiniu_;
  return store && store->Pload_qiniu(path, path);
}

// /TaskData/Export_Data_Excel: the workbook is kept in "ofile/" after the upload.
void ExportController::Export_Data_Excel(const http::Request& req, http::Response& res, const account::Admin& admin) {
  const http::Params p(req);
  const auto t = task::Read_Task(pool_, tasks_, p.Text("T_task_id"));
  if (!t) return http::Send(res, http::Fail(http::outcome::kTaskIdWrong));
  std::string refused;
  const auto summary = ReadSummaryRequest(pool_, p, *t, admin.T_name, admin.T_user, refused);
  if (!refused.empty()) return http::Send(res, http::outcome::Refused(refused));

  // One connection of the long-work share is needed; a second one, when the share has room, reads
  // ahead.
  auto budget = core::EnterLongWork(long_work_, res);
  if (!budget) return;
  budget.TryGrow();
  const ops::Stopwatch took;
  EnsureExportDir();
  const std::string path = NewExportName("xlsx");
  const XlsxResult saved =
      WriteTaskXlsx(pool_, ReadSelection(p, t->T_task_id), path, summary ? &*summary : nullptr, budget.units());
  if (!saved.ok) {
    // No file of this export exists: nothing is sent to the store.
    logs::Echo(saved.error + "\n");
    return http::Send(res, http::Fail(http::outcome::kStoreFailed));
  }
  if (!Upload(path)) return http::Send(res, http::Fail(http::outcome::kStoreFailed));
  RecordExport(metrics_.get(), "xlsx", took.Seconds(), path);
  http::Send(res, http::Ok(PublicLink(path)));
}

// /TaskData/Export_Data_PDF: a user exports only their own tasks; another owner's task answers as
// an unknown one.
void ExportController::Export_Data_PDF(const http::Request& req, http::Response& res, const account::User& user) {
  const http::Params p(req);
  const auto t = task::Read_Task(pool_, tasks_, p.Text("T_task_id"));
  if (!t || t->T_uuid != user.T_uuid) return http::Send(res, http::Fail(http::outcome::kTaskIdWrong));
  ExportPdf(p, res, *t, user.T_name, user.T_user);
}

// /TaskData/Export_Data_PDF_Admin: the same report of any task, for an administrator, who is named
// as the exporting account.
void ExportController::Export_Data_PDF_Admin(const http::Request& req, http::Response& res,
                                             const account::Admin& admin) {
  const http::Params p(req);
  const auto t = task::Read_Task(pool_, tasks_, p.Text("T_task_id"));
  if (!t) return http::Send(res, http::Fail(http::outcome::kTaskIdWrong));
  ExportPdf(p, res, *t, admin.T_name, admin.T_user);
}

// The PDF of a resolved task; the local file is removed once the store has it.
void ExportController::ExportPdf(const http::Params& p, http::Response& res, const task::Task& t,
                                 const std::string& exporter, const std::string& exporter_account) {
  std::string refused;
  const auto summary = ReadSummaryRequest(pool_, p, t, exporter, exporter_account, refused);
  if (!refused.empty()) return http::Send(res, http::outcome::Refused(refused));

  auto budget = core::EnterLongWork(long_work_, res);  // as for the workbook
  if (!budget) return;
  budget.TryGrow();
  const ops::Stopwatch took;
  EnsureExportDir();
  const std::string path = NewExportName("pdf");
  const ExportSelection sel = ReadSelection(p, t.T_task_id);
  const PdfResult written = WriteTaskPdf(pool_, sel, PdfHeading{t.T_name, sel.Time_start, sel.Time_end}, path, {},
                                         summary ? &*summary : nullptr, budget.units());
  if (!written.ok())
    return http::Send(res, http::outcome::PdfFailed(written.code(), written.error));
  if (!Upload(path)) return http::Send(res, http::Fail(http::outcome::kStoreFailed));  // the file stays
  RecordExport(metrics_.get(), "pdf", took.Seconds(), path);

  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) logs::Echo("remove " + path + ": " + ec.message() + "\n");
  http::Send(res, http::Ok(PublicLink(path)));
}

}  // namespace report

#include "report/export_controller.h"

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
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
#include "task/record_digest.h"
#include "task/selection.h"
#include "task/signoff.h"
#include "task/stats_rows.h"
#include "task/stats_params.h"
#include "task/task_data_model.h"
#include "task/task_model.h"
#include "util/time.h"
#include "util/wall_time.h"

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
  to.id_null = from.T_id_null;
}

// The summary's pass over the export's rows: the sign-off state and the signatures read before the
// rows (the footers' approval mark), the record digest fed with every row written and completed
// by one read of the rest of the table, which also hands the statistics each row of the selection
// once; so the task's table is read once for the export, its summary and its digest. Each row's
// values in tenths and its time are worked out once here.
class SummaryPass {
 public:
  // Reads the state, the signatures and the record's head; false when one could not be read.
  bool Begin(db::Pool& pool, const std::string& T_task_id) {
    read_ = task::Read_SignOffState(pool, T_task_id);
    return read_ && digest_.Begin(pool, T_task_id, read_->state.Version);
  }
  bool approved() const { return read_ && read_->state.Approved; }
  void Add(const ReportRow& row) {
    auto tenths = [](float v, bool null) { return null ? std::nullopt : std::optional<int64_t>(TenthsOf(v)); };
    digest_.Add(row.id, row.T_sn, row.id_null ? std::nullopt : std::optional<int64_t>(row.T_id),
                tenths(row.T_t, row.t_null), tenths(row.T_rh, row.rh_null), row.T_time,
                util::WallTime::Parse(row.T_time), row.origin);
  }
  // The signature block, and in `selected` the rows of sel for the statistics; `streamed`: whether
  // the rows of sel's serial numbers were handed over (else none were: the table is read whole).
  std::optional<task::SignOffBlock> Finish(db::Pool& pool, const ExportSelection& sel, bool streamed,
                                           const task::OriginMap& origins, task::StatsRows& selected) {
    if (!read_) return std::nullopt;
    const task::DataSelection read = task::SelectTaskData(sel.T_sn_list, sel.Time_start, sel.Time_end);
    const auto digest = digest_.Finish(pool, read, streamed, origins, &selected);
    if (!digest) return std::nullopt;
    return task::SignOffOf(sel.T_task_id, *read_, *digest);
  }

 private:
  std::optional<task::SignOffRead> read_;
  task::RecordDigestOfRows digest_;
};

// The corrected values of a row by the certificates of its logger (raw where none is in force),
// as the statistics correct them.
void CorrectRow(task::TaskCertificates::Cursor& cursor, ReportRow& row) {
  const int64_t t10 = TenthsOf(row.T_t);
  const int64_t rh10 = TenthsOf(row.T_rh);
  const auto at = util::WallTime::Parse(row.T_time);
  const task::TaskCertificates::Stretch* in_force = at ? cursor.At(*at) : nullptr;
  row.T_t10_corrected = task::CorrectT10(in_force, t10);
  row.T_rh10_corrected = task::CorrectRH10(in_force, rh10);
}

// The summary's pass fed where the rows are read rather than where they are written, so that it
// can be finished on a thread of its own as soon as the last series is read, while the writer is
// still working through the rows queued for it. The reading threads hand each row to the pass
// under one lock and say when a series is read; the finishing thread waits for all of them.
class ReadTap {
 public:
  ReadTap(SummaryPass& pass, std::size_t series) : pass_(pass), series_(series) {}

  // On a reading thread.
  void Add(const ReportRow& row) {
    std::lock_guard lock(mutex_);
    pass_.Add(row);
  }
  void SeriesRead(bool ok) {
    {
      std::lock_guard lock(mutex_);
      if (ok) ++read_;
      else failed_ = true;  // the series after it are not read
    }
    changed_.notify_all();
  }

  // The rows will not all come (the writer stopped); no effect once they all have.
  void Abandon() {
    {
      std::lock_guard lock(mutex_);
      abandoned_ = true;
    }
    changed_.notify_all();
  }

  // Waits until every series is read (true), a series failed or Abandon came first (false). The
  // pass is then the caller's alone.
  bool WaitAllRead() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return failed_ || abandoned_ || read_ == series_; });
    return !failed_ && read_ == series_;
  }

 private:
  SummaryPass& pass_;
  const std::size_t series_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t read_ = 0;
  bool failed_ = false;
  bool abandoned_ = false;
};

// What `make` makes of the finished pass, made on a thread of its own as soon as the tap has seen
// every series read, while the writer works through the rows still queued for it. Without `make`
// nothing is started. Whichever way the export ends, the thread is waited for.
template <class T>
class SummaryMaker {
 public:
  SummaryMaker(ReadTap& tap, std::function<std::optional<T>()> make) : tap_(tap) {
    if (!make) return;
    thread_ = std::thread([this, make = std::move(make)] {
      if (!tap_.WaitAllRead()) return;
      try {
        made_ = make();
      } catch (...) {
        failed_ = std::current_exception();
      }
    });
  }
  ~SummaryMaker() {
    if (!thread_.joinable()) return;
    tap_.Abandon();  // no effect once every series is read
    thread_.join();
  }
  SummaryMaker(const SummaryMaker&) = delete;
  SummaryMaker& operator=(const SummaryMaker&) = delete;

  // Once every row is written: what was made, absent when the rows did not all come or making it
  // failed; an exception of `make` is thrown here.
  std::optional<T> Take() {
    if (thread_.joinable()) thread_.join();
    if (failed_) std::rethrow_exception(failed_);
    return std::move(made_);
  }

 private:
  ReadTap& tap_;
  std::optional<T> made_;
  std::exception_ptr failed_;
  std::thread thread_;
};

// Hands every selected row to `add`, in order: the series are read on `readers` other threads (one
// statement per serial number; with two, the next one already runs while a series is written) and
// reach `add` on this one through small bounded queues. The task's origins (read once, before the
// rows) are only read while the readers run; so are the certificates when `certs` is given, whose
// corrections then fill the rows' corrected values. With `tap`, each row also goes to it as it
// is read (on the reading thread), and each series' end. False when a read failed.
template <class Add>
bool StreamRows(db::Pool& pool, const ExportSelection& sel, int readers, const task::OriginMap& origins,
                const task::TaskCertificates* certs, Add&& add, ReadTap* tap = nullptr) {
  return PipeSeries(
      sel.T_sn_list.size(),
      [&](std::size_t series, const RowSink& sink) {
        ReportRow row;
        std::string logger;
        task::TaskCertificates::Cursor cursor;
        bool ok = false;
        try {
          ok = task::ForEach_TaskData(pool, sel.T_task_id, {sel.T_sn_list[series]}, sel.Time_start, sel.Time_end,
                                      [&](const task::TaskData_& r) {
                                        CopyRow(r, origins, row);
                                        if (certs) {
                                          if (row.T_sn != logger) {
                                            logger = row.T_sn;
                                            cursor = task::TaskCertificates::Cursor(certs->Of(logger));
                                          }
                                          CorrectRow(cursor, row);
                                        }
                                        if (!sink(row)) return false;
                                        if (tap) tap->Add(row);
                                        return true;
                                      })
                   .ok();
        } catch (...) {
          if (tap) tap->SeriesRead(false);
          throw;
        }
        if (tap) tap->SeriesRead(ok);
        return ok;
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

// The statistics of the selection and its curves from its rows (SummaryPass), with the signature
// block given.
std::optional<Summary> MakeSummary(db::Pool& pool, const ExportSelection& sel, const SummaryRequest& req,
                                   task::StatsRows& rows, std::optional<task::SignOffBlock> signoff) {
  if (!signoff) return std::nullopt;
  CurveCollector curves;
  auto stats = rows.Finish(pool, sel.T_task_id, task::SelectTaskData(sel.T_sn_list, sel.Time_start, sel.Time_end),
                           sel.Time_end, req.protocol, curves.Sink());
  if (!stats) return std::nullopt;
  Summary s;
  s.title = req.title;
  s.stats = std::move(*stats);
  s.identity.T_task_id = sel.T_task_id;
  s.identity.owner = "无";
  if (!req.owner_uuid.empty()) {
    const auto owner = account::Read_User_ByT_uuid(pool, req.owner_uuid);
    if (owner)
      s.identity.owner = AccountText(owner->T_name, owner->T_user);
    else if (!owner.Is(util::Failure::kNotFound))
      return std::nullopt;  // an owner that could not be read is not shown as none
  }
  // A record that could not be read (logged) shows as none.
  if (auto extraction = task::Read_TaskExtraction(pool, sel.T_task_id)) s.identity.extraction = std::move(*extraction);
  s.identity.made = MadeText(util::Time::Now().UnixSeconds());
  s.identity.exporter = AccountText(req.exporter, req.exporter_account);
  s.signoff = std::move(signoff);
  std::vector<std::pair<std::string, int32_t>> order;
  for (const auto& x : s.stats.Series) order.emplace_back(x.T_sn, x.T_id);
  curves.Finish(order, s.temperature, s.humidity);
  return s;
}

// The summary of the finished pass: its signature block, then the statistics and curves.
std::optional<Summary> FinishSummary(db::Pool& pool, const ExportSelection& sel, const SummaryRequest& req,
                                     SummaryPass& pass, const task::OriginMap& origins) {
  task::StatsRows rows;
  auto signoff = pass.Finish(pool, sel, !sel.T_sn_list.empty(), origins, rows);
  return MakeSummary(pool, sel, req, rows, std::move(signoff));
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
  // The summary's figures and its record digest come from the rows written; without a list of
  // serial numbers the data sheet holds none while the summary covers every series, which the
  // digest's read of the table gives it.
  // The pass takes the rows as they are read, and the summary with its sheet's layout is made on
  // a thread of its own once they are all read, while the data sheet is still being written.
  SummaryPass pass;
  if (summary) pass.Begin(pool, sel.T_task_id);  // a failure fails the summary (Finish)
  const auto origins = task::Read_TaskData_Origins(pool, sel.T_task_id);
  if (!origins) {
    logs::Echo("DeviceSensor_data: 0\n");
    return XlsxResult{false, kReadFailed, 0};  // the destructor drops the file
  }
  ReadTap tap(pass, sel.T_sn_list.size());
  std::function<std::optional<XlsxSummarySheet>()> make;
  if (summary)
    make = [&]() -> std::optional<XlsxSummarySheet> {
      const auto s = FinishSummary(pool, sel, *summary, pass, *origins);
      if (!s) return std::nullopt;
      return XlsxSummarySheet(*s);
    };
  SummaryMaker<XlsxSummarySheet> maker(tap, std::move(make));
  const bool read = StreamRows(
      pool, sel, readers, *origins, certs ? &*certs : nullptr, [&](const ReportRow& row) { xlsx.Add(row); },
      summary ? &tap : nullptr);
  logs::Echo("DeviceSensor_data: " + std::to_string(xlsx.Rows()) + "\n");
  if (!read) return XlsxResult{false, kReadFailed, xlsx.Rows()};  // the destructor drops the file
  if (summary) {
    const auto sheet = maker.Take();
    if (!sheet) return XlsxResult{false, kReadFailed, xlsx.Rows()};
    xlsx.AddSummary(*sheet);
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
  // With a summary the table is written first, its rows also feeding the summary's figures and
  // its record digest as they are read; the summary is made on a thread of its own once they are
  // all read, and its pages drawn at the end are placed in front of the table (EndTable).
  SummaryPass pass;
  if (summary && pass.Begin(pool, sel.T_task_id) && pass.approved())
    pdf.MarkApproved();  // before the first page's footer; a failure fails the summary (Finish)
  const auto origins = task::Read_TaskData_Origins(pool, sel.T_task_id);
  if (!origins) return read_failed();
  ReadTap tap(pass, sel.T_sn_list.size());
  std::function<std::optional<Summary>()> make;
  if (summary) make = [&] { return FinishSummary(pool, sel, *summary, pass, *origins); };
  SummaryMaker<Summary> maker(tap, std::move(make));
  if (!StreamRows(
          pool, sel, readers, *origins, certs ? &*certs : nullptr, [&](const ReportRow& row) { pdf.Add(row); },
          summary ? &tap : nullptr))
    return read_failed();
  if (summary) {
    pdf.EndTable();
    const auto s = maker.Take();
    if (!s) return read_failed();
    DrawSummaryPages(pdf, *s);
  }
  return pdf.Finish();
}

bool ExportController::Upload(const std::string& path) {
  const std::shared_ptr<storage::Qiniu> store = qiniu_;
  return store && store->Pload_qiniu(path, path);
}

// /TaskData/Export_Data_Excel: the workbook is kept in "ofile/" after the upload.
void ExportController::Export_Data_Excel(const http::Request& req, http::Response& res, const account::Admin& admin,
                                         const task::Task& t) {
  Export(http::Params(req), res, t, admin.T_name, admin.T_user, "xlsx", /*keep_local=*/true,
         [&](const std::string& path, const ExportSelection& sel, const SummaryRequest* summary,
             int readers) -> std::optional<http::Reply> {
           const XlsxResult saved = WriteTaskXlsx(pool_, sel, path, summary, readers);
           if (saved.ok) return std::nullopt;
           // No file of this export exists: nothing is sent to the store.
           logs::Echo(saved.error + "\n");
           return http::Fail(http::outcome::kStoreFailed);
         });
}

// /TaskData/Export_Data_PDF: a user exports only their own tasks (the route answers another
// owner's task as an unknown one).
void ExportController::Export_Data_PDF(const http::Request& req, http::Response& res, const account::User& user,
                                       const task::Task& t) {
  ExportPdf(http::Params(req), res, t, user.T_name, user.T_user);
}

// /TaskData/Export_Data_PDF_Admin: the same report of any task, for an administrator, who is named
// as the exporting account.
void ExportController::Export_Data_PDF_Admin(const http::Request& req, http::Response& res,
                                             const account::Admin& admin, const task::Task& t) {
  ExportPdf(http::Params(req), res, t, admin.T_name, admin.T_user);
}

// The PDF of a resolved task; the local file is removed once the store has it.
void ExportController::ExportPdf(const http::Params& p, http::Response& res, const task::Task& t,
                                 const std::string& exporter, const std::string& exporter_account) {
  Export(p, res, t, exporter, exporter_account, "pdf", /*keep_local=*/false,
         [&](const std::string& path, const ExportSelection& sel, const SummaryRequest* summary,
             int readers) -> std::optional<http::Reply> {
           const PdfResult written = WriteTaskPdf(pool_, sel, PdfHeading{t.T_name, sel.Time_start, sel.Time_end},
                                                  path, {}, summary, readers);
           if (written.ok()) return std::nullopt;
           return http::outcome::PdfFailed(written.code(), written.error);
         });
}

void ExportController::Export(const http::Params& p, http::Response& res, const task::Task& t,
                              const std::string& exporter, const std::string& exporter_account, const char* kind,
                              bool keep_local, const WriteFile& write) {
  std::string refused;
  const auto summary = ReadSummaryRequest(pool_, p, t, exporter, exporter_account, refused);
  if (!refused.empty()) return http::Send(res, http::outcome::Refused(refused));

  // One connection of the long-work share is needed; a second one, when the share has room, reads
  // ahead.
  auto budget = core::EnterLongWork(long_work_, res);
  if (!budget) return;
  budget.TryGrow();
  const ops::Stopwatch took;
  EnsureExportDir();
  const std::string path = NewExportName(kind);
  if (auto failed = write(path, ReadSelection(p, t.T_task_id), summary ? &*summary : nullptr, budget.units()))
    return http::Send(res, *failed);
  if (!Upload(path)) return http::Send(res, http::Fail(http::outcome::kStoreFailed));  // the file stays
  RecordExport(metrics_.get(), kind, took.Seconds(), path);

  if (!keep_local) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) logs::Echo("remove " + path + ": " + ec.message() + "\n");
  }
  http::Send(res, http::Ok(PublicLink(path)));
}

}  // namespace report

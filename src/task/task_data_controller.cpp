#include "task/task_data_controller.h"

#include <cstdio>
#include <string>
#include <vector>

#include "core/long_work.h"
#include "db/named_lock.h"
#include "device/device_class_model.h"
#include "http/args.h"
#include "http/outcomes.h"
#include "http/params.h"
#include "http/reply.h"
#include "logs/println.h"
#include "oplog/oplog_model.h"
#include "ops/metrics.h"
#include "task/batch_text.h"
#include "task/calibration.h"
#include "task/check.h"
#include "task/extract.h"
#include "task/fill.h"
#include "task/origin.h"
#include "task/protocol.h"
#include "task/series.h"
#include "task/signoff.h"
#include "task/signoff_controller.h"
#include "task/stats.h"
#include "task/stats_params.h"
#include "task/task_data_model.h"
#include "task/task_model.h"
#include "util/json.h"
#include "util/time.h"

namespace task {
namespace {

// A decimal parameter as the row statements receive it: exactly two decimals (12.5 -> "12.50").
std::string TwoDecimals(double v) {
  char buf[512];
  const int n = std::snprintf(buf, sizeof buf, "%.2f", v);
  return n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf, n) : std::string("0.00");
}

// The lock of one change of a task's readings, waited for as long as single changes wait.
std::chrono::milliseconds ChangeWait() { return std::chrono::seconds(kTaskChangeLockWaitSeconds); }

// The series a read selects: T_sn_list's pieces between commas, as the exports read them; empty
// (every series) when the list is.
std::vector<std::string> SeriesList(const http::Params& p) {
  const std::string list = p.Text("T_sn_list");
  if (list.empty()) return {};
  return SplitAll(list, ',');
}

}  // namespace

// /TaskData/Extract_TaskData: the task's table emptied and refilled with the readings of the
// current members of class T_Class_id within [Time_start, Time_end].
void TaskDataController::Extract_TaskData(const http::Request& req, http::Response& res, const account::Admin& admin,
                                          const Task& t) {
  const http::Params p(req);
  const std::string Time_start = p.Text("Time_start");
  const std::string Time_end = p.Text("Time_end");
  const auto class_id = p.Int("T_Class_id");
  if (!class_id.ok) return http::Send(res, http::Fail(http::outcome::kClassIdWrong));

  // Memberships that could not be read are answered as none, as an empty class is.
  const auto members =
      CurrentMembers(device::Read_DeviceClassList_List_id(pool_, class_id.value).value_or({}));
  if (members.empty()) return http::Send(res, http::Fail(http::outcome::kClassMembersEmpty));
  // A task already being extracted or filled answers at once, without queueing for long work.
  if (TaskLockTaken(locks_, t.T_task_id)) return http::Send(res, http::Fail(http::outcome::kBusy));
  const auto budget = core::EnterLongWork(long_work_, res);
  if (!budget) return;
  logs::Println("----导入 :", util::DumpJson(ListJson(members)));

  const ops::Stopwatch took;
  int64_t copied = 0, replaced = 0;
  // The extraction lock first (a second extraction or a fill answers at once), then the change lock.
  db::NamedLock run(locks_.locks, pool_.Acquire(), ExtractLockName(locks_.database, t.T_task_id),
                    std::chrono::seconds(kExtractLockWaitSeconds));
  if (!run.held())
    return http::Send(res, http::Fail(run.state() == db::NamedLock::State::Busy ? http::outcome::kBusy
                                                                                  : http::outcome::kExtractFailed));
  TaskChange change(pool_, locks_, t.T_task_id, p.Text("Reason"), ActorOf(admin), ChangeWait());
  if (const auto refused = ChangeRefusal(change.gate(), http::outcome::kExtractFailed)) return http::Send(res, *refused);
  switch (task::Extract_TaskData(change.lock(), t.T_task_id, members, Time_start, Time_end, &copied, &replaced)) {
    case ExtractOutcome::Done:
      ops::ObserveExtraction(metrics_.get(), took.Seconds());
      break;
    case ExtractOutcome::Busy:
      return http::Send(res, http::Fail(http::outcome::kBusy));
    case ExtractOutcome::BadWindow:
    case ExtractOutcome::Failed:
      return http::Send(res, http::Fail(http::outcome::kExtractFailed));
  }
  std::string class_name;
  if (const auto cls = device::Read_DeviceClass_ById(pool_, class_id.value)) class_name = cls->T_name;
  util::Json extracted = util::Json::object();
  extracted["T_Class_id"] = class_id.value;
  extracted["Class_name"] = class_name;
  extracted["Time_start"] = Time_start;
  extracted["Time_end"] = Time_end;
  extracted["Replaced"] = replaced;
  extracted["Copied"] = copied;
  // The readings are in whatever the entry's fate: a failed write is logged (and shows as a
  // trail that no longer covers the record).
  change.Audit(AuditEntry{kActExtract, std::nullopt, nullptr, std::move(extracted), ""});

  // The record of what this extraction took replaces the last one; a failed write is only logged
  // (the table holds the new readings whatever the record says).
  ExtractionRecord record;
  record.T_Class_id = class_id.value;
  record.Class_name = class_name;
  record.Time_start = Time_start;
  record.Time_end = Time_end;
  record.Rows = copied;
  record.T_uuid = admin.T_uuid;
  record.Time = util::Time::Now().Sql();
  Save_TaskExtraction(pool_, t.T_task_id, record);

  oplog::Add_UserLogs(pool_, admin.T_uuid, "提取数据", "提取数据" + t.T_name,
                     t.T_task_id + "|" + Time_start + "|" + Time_end);
  http::Send(res, http::Ok());
}

// /TaskData/List and /UserTaskData/List: rows of series T_sn (optionally of member number T_id),
// newest first, paged (page_z 9999 = every row).
void TaskDataController::TaskData_List(const http::Request& req, http::Response& res, const Task& t) {
  const http::Params p(req);
  const auto page = http::ReadPageArgs(p, core::Page_size);
  const auto id = p.Int("T_id");
  // A read that failed answers as no rows.
  const auto rows = Read_TaskData_ById_List(pool_, t.T_task_id, p.Text("T_sn"), id.ok ? id.value : kAnyId,
                                            p.Text("Time_start"), p.Text("Time_end"), page.page, page.page_z)
                        .value_or({});
  http::Send(res, http::Ok(http::Paged(ListJson(rows.list), rows.total, page)));
}

// /TaskData/TaskDataClass_List: the task's series, by member number.
void TaskDataController::TaskDataClass_List(const http::Request&, http::Response& res, const Task& t) {
  http::Send(res, http::Ok(ListJson(Read_TaskData_ById_ClassList(pool_, t.T_task_id).value_or({}))));
}

// /TaskData/Add: one row; unparsable numbers are taken as 0.
void TaskDataController::TaskData_Add(const http::Request& req, http::Response& res, const account::Admin& admin,
                                      const Task& t) {
  const http::Params p(req);
  const std::string T_sn = p.Text("T_sn");
  const std::string T_id = std::to_string(p.Int("T_id").value);
  const std::string T_t = TwoDecimals(p.Float("T_t").value);
  const std::string T_rh = TwoDecimals(p.Float("T_rh").value);
  const std::string T_time = p.Text("T_time");

  {
    TaskChange change(pool_, locks_, t.T_task_id, p.Text("Reason"), ActorOf(admin), ChangeWait());
    if (const auto refused = ChangeRefusal(change.gate(), http::outcome::kAddFailed)) return http::Send(res, *refused);
    if (!change.Begin()) return http::Send(res, http::Fail(http::outcome::kAddFailed));
    const auto row = Insert_TaskData(change.conn(), t.T_task_id, T_sn, T_id, T_t, T_rh, T_time);
    if (!row) return http::Send(res, http::Fail(http::outcome::kAddFailed));
    // When it fails (logged) the row shows as extracted.
    Set_TaskData_Origin(change.conn(), t.T_task_id, {*row}, Origin::kEntered);
    bool failed = false;
    auto added = Read_ReadingValues(change.conn(), t.T_task_id, *row, false, &failed);
    if (failed || !change.Audit(AuditEntry{kActAdd, *row, nullptr, added ? std::move(*added) : util::Json(nullptr), ""}) ||
        !change.Commit())
      return http::Send(res, http::Fail(http::outcome::kAddFailed));
  }

  oplog::Add_UserLogs(pool_, admin.T_uuid, "任务数据", "添加数据" + t.T_name,
                     t.T_task_id + "|" + T_sn + "|" + T_id + "|" + T_t + "|" + T_rh + T_time);
  http::Send(res, http::Ok());
}

// /TaskData/AddS: rows "sn|id|t|rh|time" separated by "?". Items shorter than 5 bytes are
// skipped; an item with fewer than five fields, or one the database refuses, fails on its own.
// Answers the number of rows added.
void TaskDataController::TaskData_AddS(const http::Request& req, http::Response& res, const account::Admin& admin,
                                       const Task& t) {
  const http::Params p(req);
  const std::string T_Data = p.Text("T_Data");
  if (T_Data.size() < 5) return http::Send(res, http::Fail(http::outcome::kDataWrong));

  const auto items = ParseBatchText(T_Data);
  logs::Trace(std::to_string(items.size()) + " len(T_Data_list)\n");
  int64_t added = 0;
  {
    TaskChange change(pool_, locks_, t.T_task_id, p.Text("Reason"), ActorOf(admin), ChangeWait());
    if (const auto refused = ChangeRefusal(change.gate(), http::outcome::kAddFailed)) return http::Send(res, *refused);
    std::vector<int64_t> rows;
    for (const auto& item : items) {
      switch (item.kind) {
        case BatchItem::Kind::TooShort:
          logs::Trace(item.text + " len(v) < 5\n");
          break;
        case BatchItem::Kind::TooFewFields:
          logs::Trace(item.text + " len(fields) < 5\n");
          break;
        case BatchItem::Kind::Row: {
          const auto& f = item.fields;
          if (const auto row = Insert_TaskData(change.conn(), t.T_task_id, f[0], f[1], f[2], f[3], f[4])) {
            ++added;
            rows.push_back(*row);
          }
          break;
        }
      }
    }
    // Every row added, in one go after the batch; when it fails (logged) they show as extracted.
    Set_TaskData_Origin(change.conn(), t.T_task_id, rows, Origin::kEntered);
    // Each item stands on its own (a refused one fails alone), so the rows are in before the entry;
    // a failed entry is logged.
    if (!rows.empty()) {
      auto values = Read_ReadingsByIds(change.conn(), t.T_task_id, rows);
      change.Audit(AuditEntry{kActAddBatch, std::nullopt, nullptr, values ? std::move(*values) : util::Json(nullptr), ""});
    }
  }

  oplog::Add_UserLogs(pool_, admin.T_uuid, "任务数据", "添加数据" + t.T_name,
                     t.T_task_id + "结果：" + std::to_string(items.size()) + "/" + std::to_string(added) +
                         "|=> " + T_Data);
  http::Send(res, http::Ok(std::to_string(added)));
}

// /TaskData/Up: temperature and humidity of row Id always set, the time only when given.
void TaskDataController::TaskData_Up(const http::Request& req, http::Response& res, const account::Admin& admin) {
  const http::Args p(req, {http::kRecordId,
                           {"T_t", http::ParamType::kFloat, http::outcome::kTWrong},
                           {"T_rh", http::ParamType::kFloat, http::outcome::kRhWrong}});
  if (!p.Admit(res)) return;
  const int64_t id = p.Int("Id").value;
  const std::string T_time = p.Text("T_time");
  const auto t = RequestedTask(pool_, tasks_, req);
  if (!t) return http::Send(res, http::Fail(http::outcome::kTaskIdWrong));

  const std::string Id = std::to_string(id);
  const std::string T_t = TwoDecimals(p.Float("T_t").value);
  const std::string T_rh = TwoDecimals(p.Float("T_rh").value);
  {
    TaskChange change(pool_, locks_, t->T_task_id, p.Text("Reason"), ActorOf(admin), ChangeWait());
    if (const auto refused = ChangeRefusal(change.gate(), http::outcome::kUpdateFailed301)) return http::Send(res, *refused);
    if (!change.Begin()) return http::Send(res, http::Fail(http::outcome::kUpdateFailed301));
    bool failed = false;
    auto before = Read_ReadingValues(change.conn(), t->T_task_id, id, false, &failed);
    if (failed || !Up_TaskData(change.conn(), t->T_task_id, Id, T_t, T_rh, T_time))
      return http::Send(res, http::Fail(http::outcome::kUpdateFailed301));
    // Only a row the table holds is marked; when the write fails (logged) the row keeps the
    // origin it had.
    Set_TaskData_Origin(change.conn(), t->T_task_id, {id}, Origin::kEdited);
    // An Id without a row changes nothing and leaves no entry.
    if (before) {
      auto after = Read_ReadingValues(change.conn(), t->T_task_id, id, false, &failed);
      if (failed || !change.Audit(AuditEntry{kActUpdate, id, std::move(*before),
                                             after ? std::move(*after) : util::Json(nullptr), ""}))
        return http::Send(res, http::Fail(http::outcome::kUpdateFailed301));
    }
    if (!change.Commit()) return http::Send(res, http::Fail(http::outcome::kUpdateFailed301));
  }

  oplog::Add_UserLogs(pool_, admin.T_uuid, "任务数据", "修改数据" + t->T_name,
                     t->T_task_id + "|" + Id + "|" + T_t + "|" + T_rh + T_time);
  http::Send(res, http::Ok());
}

// /TaskData/Del: row Id; "ok!" also when there is no such row.
void TaskDataController::TaskData_Del(const http::Request& req, http::Response& res, const account::Admin& admin) {
  DeleteRows(req, res, admin, false);
}

// /TaskData/DelTid: every row of member number Id (of every logger that has it).
void TaskDataController::TaskData_Del_t_id(const http::Request& req, http::Response& res, const account::Admin& admin) {
  DeleteRows(req, res, admin, true);
}

void TaskDataController::DeleteRows(const http::Request& req, http::Response& res, const account::Admin& admin,
                                    bool by_member) {
  const http::Args p(req, {http::kRecordId});
  if (!p.Admit(res)) return;
  const int64_t id = p.Int("Id").value;
  const auto t = RequestedTask(pool_, tasks_, req);
  if (!t) return http::Send(res, http::Fail(http::outcome::kTaskIdWrong));

  const std::string Id = std::to_string(id);
  {
    TaskChange change(pool_, locks_, t->T_task_id, p.Text("Reason"), ActorOf(admin), ChangeWait());
    if (const auto refused = ChangeRefusal(change.gate(), http::outcome::kDeleteFailed301)) return http::Send(res, *refused);
    if (!change.Begin()) return http::Send(res, http::Fail(http::outcome::kDeleteFailed301));
    // The readings the delete removes, read first (a member number: every row of it).
    bool failed = false;
    std::optional<util::Json> before;
    if (by_member) {
      before = Read_MemberReadings(change.conn(), t->T_task_id, id);
      failed = !before;
      if (before && before->empty()) before.reset();
    } else {
      before = Read_ReadingValues(change.conn(), t->T_task_id, id, false, &failed);
    }
    const bool deleted = !failed && (by_member ? Del_TaskData_t_id(change.conn(), t->T_task_id, Id)
                                               : Del_TaskData(change.conn(), t->T_task_id, Id));
    if (!deleted) return http::Send(res, http::Fail(http::outcome::kDeleteFailed301));
    // Nothing deleted, no entry.
    if (before && !change.Audit(AuditEntry{by_member ? kActDeleteMember : kActDelete,
                                           by_member ? std::nullopt : std::optional<int64_t>(id),
                                           std::move(*before), nullptr, ""}))
      return http::Send(res, http::Fail(http::outcome::kDeleteFailed301));
    if (!change.Commit()) return http::Send(res, http::Fail(http::outcome::kDeleteFailed301));
  }

  oplog::Add_UserLogs(pool_, admin.T_uuid, "任务数据", "删除" + t->T_name, t->T_task_id + "|" + Id);
  http::Send(res, http::Ok());
}

// /TaskData/Check: the continuity check of every series of the task.
void TaskDataController::Check(const http::Request&, http::Response& res, const Task& t) {
  const auto budget = core::EnterLongWork(long_work_, res);
  if (!budget) return;
  const ops::Stopwatch took;
  auto checked = Check_TaskData(pool_, t.T_task_id);
  ops::ObserveCheck(metrics_.get(), took.Seconds());
  http::Send(res, http::Ok(ListJson(checked)));
}

// /TaskData/Stats and /UserTaskData/Stats: statistics of the task's series within a time window.
void TaskDataController::Stats(const http::Request& req, http::Response& res, const Task& t) {
  const http::Params p(req);
  TaskProtocol protocol;
  if (Read_TaskProtocol(pool_, t.T_task_id, protocol) == ProtocolRead::kFailed)
    return http::Send(res, http::Fail(http::outcome::kStatsFailed));
  if (const std::string error = EffectiveProtocol(p, ParamMode::kStrict, protocol); !error.empty())
    return http::Send(res, http::outcome::Refused(error));

  const std::vector<std::string> sns = SeriesList(p);
  const auto budget = core::EnterLongWork(long_work_, res);
  if (!budget) return;
  const auto stats =
      Read_TaskData_Stats(pool_, t.T_task_id, sns, p.Text("Time_start"), p.Text("Time_end"), protocol);
  if (!stats) return http::Send(res, http::Fail(http::outcome::kStatsFailed));
  http::Send(res, http::Ok(StatsJson(*stats)));
}

// /TaskData/Series and /UserTaskData/Series: the task's series as compact arrays for charts,
// optionally thinned to a width.
void TaskDataController::Series(const http::Request& req, http::Response& res, const Task& t) {
  const http::Params p(req);
  // Width: absent or empty = every reading; otherwise pixel columns, 1 to kMaxSeriesWidth.
  int width = 0;
  if (!p.Text("Width").empty()) {
    const auto w = p.Int("Width");
    if (!w.ok || w.value < 1 || w.value > kMaxSeriesWidth) return http::Send(res, http::outcome::Wrong("Width"));
    width = static_cast<int>(w.value);
  }
  // Corrected values as the task's protocol says, or as the request's Corrected says.
  TaskProtocol protocol;
  if (Read_TaskProtocol(pool_, t.T_task_id, protocol) == ProtocolRead::kFailed)
    return http::Send(res, http::Fail(http::outcome::kReadFailed));
  if (const std::string text = p.Text("Corrected"); !text.empty()) {
    const auto v = http::ParseInt(text);
    if (!v.ok || (v.value != 0 && v.value != 1)) return http::Send(res, http::outcome::Wrong("Corrected"));
    protocol.Corrected = v.value;
  }
  const std::vector<std::string> sns = SeriesList(p);
  const auto series = Read_TaskData_Series(pool_, t.T_task_id, sns, p.Text("Time_start"), p.Text("Time_end"), width,
                                           protocol.CorrectedOrDefault());
  if (!series) return http::Send(res, http::Fail(http::outcome::kReadFailed));
  http::Send(res, http::Ok(SeriesJson(*series)));
}

// /TaskData/Calibration and /UserTaskData/Calibration: each series' certificates over its period
// and its calibration state.
void TaskDataController::Calibration(const http::Request& req, http::Response& res, const Task& t) {
  const http::Params p(req);
  const std::vector<std::string> sns = SeriesList(p);
  const auto probes = Read_TaskData_Calibration(pool_, t.T_task_id, sns, p.Text("Time_start"), p.Text("Time_end"));
  if (!probes) return http::Send(res, http::Fail(http::outcome::kReadFailed));
  http::Send(res, http::Ok(ProbeCalibrationJson(*probes)));
}

// /TaskData/Fill: the gaps of series T_sn (every series when empty) that can be filled, filled by
// linear interpolation in one transaction; the reply lists per series the rows added and the
// gaps left.
void TaskDataController::Fill(const http::Request& req, http::Response& res, const account::Admin& admin,
                              const Task& t) {
  const http::Params p(req);

  if (TaskLockTaken(locks_, t.T_task_id)) return http::Send(res, http::Fail(http::outcome::kBusy));
  const auto budget = core::EnterLongWork(long_work_, res);
  if (!budget) return;
  db::NamedLock run(locks_.locks, pool_.Acquire(), ExtractLockName(locks_.database, t.T_task_id),
                    std::chrono::seconds(kFillLockWaitSeconds));
  if (!run.held())
    return http::Send(res, run.state() == db::NamedLock::State::Busy ? http::Fail(http::outcome::kBusy)
                                                                     : http::Fail(http::outcome::kAddFailed));
  TaskChange change(pool_, locks_, t.T_task_id, p.Text("Reason"), ActorOf(admin), ChangeWait());
  if (const auto refused = ChangeRefusal(change.gate(), http::outcome::kAddFailed)) return http::Send(res, *refused);
  // The entry lists the readings added and goes in with them (nothing added, no entry).
  const FillResult r = Fill_TaskData(change.lock(), t.T_task_id, p.Text("T_sn"),
                                     [&](db::Conn& conn, const std::vector<int64_t>& ids) {
                                       if (ids.empty()) return true;
                                       auto values = Read_ReadingsByIds(conn, t.T_task_id, ids);
                                       return values && Append_TaskAudit(conn, t.T_task_id, change.actor(),
                                                                         AuditEntry{kActFill, std::nullopt, nullptr,
                                                                                    std::move(*values), change.reason()});
                                     });
  switch (r.outcome) {
    case FillOutcome::Done:
      break;
    case FillOutcome::Busy:
      return http::Send(res, http::Fail(http::outcome::kBusy));
    case FillOutcome::Failed:
      return http::Send(res, http::Fail(http::outcome::kAddFailed));
  }
  oplog::Add_UserLogs(pool_, admin.T_uuid, "任务数据", "补充数据" + t.T_name,
                     t.T_task_id + "|" + std::to_string(r.added));
  http::Send(res, http::Ok(FillJson(r.series)));
}

}  // namespace task

#include "task/task_controller.h"

#include <cstdint>

#include "http/args.h"
#include "http/outcomes.h"
#include "http/params.h"
#include "http/reply.h"
#include "oplog/oplog_model.h"
#include "task/signoff.h"
#include "task/signoff_controller.h"
#include "task/task_model.h"
#include "util/json.h"

namespace task {
namespace {

// The fields /Task/Up writes, as the trail shows them before and after.
util::Json RecordFields(const Task& t) {
  util::Json j = util::Json::object();
  for (const char* f : {"T_name", "T_State", "T_doc1", "T_pdf1", "T_doc2", "T_pdf2", "T_doc3", "T_pdf3"})
    j[f] = TaskTable().ByField(f)->ToJson(t);
  return j;
}

}  // namespace

// /Task/List: one owner's listed tasks (owner T_uuid taken as given: "" lists owner-less tasks).
// With T_uuid_any=1 every owner's tasks, each with its owner (T_uuid, Owner_name, Owner_user); a
// T_uuid given beside it narrows the list to that owner. Any other T_uuid_any is ignored.
void TaskController::List(const http::Request& req, http::Response& res, const account::Admin& admin) {
  const http::Params p(req);
  const auto page = http::ReadPageArgs(p, core::Page_size);
  if (const auto any = p.Int("T_uuid_any"); any.ok && any.value == 1) {
    const auto tasks = Read_Task_List_AnyOwner(pool_, p.Text("T_uuid"), p.Text("T_name"), page.page, page.page_z);
    if (!tasks) return http::SendListUnread(res);
    return http::Send(res, http::Ok(http::Paged(OwnedTaskListJson(tasks->list), tasks->total, page)));
  }
  const auto tasks = Read_UserTask_List(pool_, p.Text("T_uuid"), p.Text("T_name"), page.page, page.page_z);
  if (!tasks) return http::SendListUnread(res);
  http::Send(res, http::Ok(http::Paged(Task_RListJson(tasks->list), tasks->total, page)));
}

// /UserTask/List: the calling user's own listed tasks.
void TaskController::UserTaskList(const http::Request& req, http::Response& res, const account::User& user) {
  const http::Params p(req);
  const auto page = http::ReadPageArgs(p, core::Page_size);
  const auto tasks = Read_UserTask_List(pool_, user.T_uuid, p.Text("T_name"), page.page, page.page_z);
  if (!tasks) return http::SendListUnread(res);
  http::Send(res, http::Ok(http::Paged(Task_RListJson(tasks->list), tasks->total, page)));
}

// /Task/Get and /UserTask/Get: one task whatever its state (a user's own only).
void TaskController::Get(const http::Request&, http::Response& res, const Task& t) {
  http::Send(res, http::Ok(Task_RJson(t)));
}

// /Task/Add: a listed task for owner T_uuid; answers the new T_task_id.
void TaskController::Add(const http::Request& req, http::Response& res, const account::Admin& admin) {
  const http::Params p(req);
  Task r;
  r.T_name = p.Text("T_name");
  r.T_uuid = p.Text("T_uuid");
  r.T_State = 1;

  const auto id = Add_Task(pool_, tasks_, r);
  if (!id) return http::Send(res, http::Fail(http::outcome::kAddFailed));

  // The record as built (Id 0, no task id yet), as the log has always shown it.
  oplog::Add_UserLogs_T(pool_, admin.T_uuid, "任务管理", "添加", TaskTable().ToJson(r));
  http::Send(res, http::Ok(*id));
}

// /Task/Up: texts replace the stored ones only when not empty (a slot cannot be emptied here),
// the state only when it parsed as an integer; the eight fields are written in any case.
void TaskController::Up(const http::Request& req, http::Response& res, const account::Admin& admin,
                        const Task& stored) {
  const http::Params p(req);
  Task t = stored;
  const util::Json before = RecordFields(t);

  for (auto [name, field] : {std::pair{"T_name", &t.T_name}, {"T_doc1", &t.T_doc1}, {"T_pdf1", &t.T_pdf1},
                             {"T_doc2", &t.T_doc2}, {"T_pdf2", &t.T_pdf2}, {"T_doc3", &t.T_doc3}, {"T_pdf3", &t.T_pdf3}})
    http::MergeText(p, name, *field);
  if (const auto state = p.Int("T_State"); state.ok) {
    // The column holds 32 bits; a wider value would be refused by the database as well.
    if (state.value < INT32_MIN || state.value > INT32_MAX) return http::Send(res, http::Fail(http::outcome::kUpdateFailed));
    t.T_State = static_cast<int32_t>(state.value);
  }

  {
    TaskChange change(pool_, locks_, t.T_task_id, p.Text("Reason"), ActorOf(admin),
                      std::chrono::seconds(kTaskChangeLockWaitSeconds));
    if (const auto refused = ChangeRefusal(change.gate(), http::outcome::kUpdateFailed)) return http::Send(res, *refused);
    if (!Update_Task(pool_, tasks_, t, {"T_name", "T_State", "T_doc1", "T_pdf1", "T_doc2", "T_pdf2", "T_doc3", "T_pdf3"}))
      return http::Send(res, http::Fail(http::outcome::kUpdateFailed));
    // The record is written; a failed entry is logged.
    change.Audit(AuditEntry{kActTaskUp, std::nullopt, before, RecordFields(t), ""});
  }

  oplog::Add_UserLogs_T(pool_, admin.T_uuid, "任务管理", "修改", TaskTable().ToJson(t));
  http::Send(res, http::Ok());
}

// /Task/Del: removes the task (its data table stays); an unknown id is answered "ok!" as well.
void TaskController::Del(const http::Request& req, http::Response& res, const account::Admin& admin) {
  const http::Params p(req);
  const auto t = Read_Task(pool_, tasks_, p.Text("T_task_id"));
  if (!t) return http::Send(res, http::Ok());

  {
    TaskChange change(pool_, locks_, t->T_task_id, p.Text("Reason"), ActorOf(admin),
                      std::chrono::seconds(kTaskChangeLockWaitSeconds));
    if (const auto refused = ChangeRefusal(change.gate(), http::outcome::kDeleteFailed)) return http::Send(res, *refused);
    if (!Delete_Task(pool_, tasks_, *t)) return http::Send(res, http::Fail(http::outcome::kDeleteFailed));
    // The signatures and the trail stay: the trail's last entry says the task went.
    util::Json gone = RecordFields(*t);
    gone["T_task_id"] = t->T_task_id;
    gone["T_uuid"] = t->T_uuid;
    change.Audit(AuditEntry{kActTaskDel, std::nullopt, std::move(gone), nullptr, ""});
  }

  oplog::Add_UserLogs_T(pool_, admin.T_uuid, "任务管理", "删除", TaskTable().ToJson(*t));
  http::Send(res, http::Ok());
}

}  // namespace task

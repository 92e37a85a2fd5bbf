#include "task/protocol_controller.h"

#include "http/outcomes.h"
#include "http/params.h"
#include "http/reply.h"
#include "oplog/oplog_model.h"
#include "task/protocol.h"
#include "task/signoff.h"
#include "task/signoff_controller.h"
#include "task/task_model.h"
#include "util/json.h"

namespace task {

// /TaskProtocol/Get and /UserTaskProtocol/Get: the task's protocol; a task without one answers the
// default (every field null, Interval 60).
void TaskProtocolController::Get(const http::Request&, http::Response& res, const Task& t) {
  TaskProtocol protocol;
  if (Read_TaskProtocol(pool_, t.T_task_id, protocol) == ProtocolRead::kFailed)
    return http::Send(res, http::Fail(http::outcome::kReadFailed));
  http::Send(res, http::Ok(ProtocolJson(protocol)));
}

// /TaskProtocol/Up: the parameters present replace their fields (an empty one clears it), the
// others keep the stored values; the merged protocol must pass the rules across fields before it
// replaces the stored one.
void TaskProtocolController::Up(const http::Request& req, http::Response& res, const account::Admin& admin,
                                const Task& t) {
  const http::Params p(req);
  TaskProtocol protocol;
  {
    // Read, merged and written under the task lock, so the old value the trail keeps is the one
    // replaced.
    TaskChange change(pool_, locks_, t.T_task_id, p.Text("Reason"), ActorOf(admin),
                      std::chrono::seconds(kTaskChangeLockWaitSeconds));
    if (const auto refused = ChangeRefusal(change.gate(), http::outcome::kUpdateFailed)) return http::Send(res, *refused);
    if (Read_TaskProtocol(change.conn(), t.T_task_id, protocol) == ProtocolRead::kFailed)
      return http::Send(res, http::Fail(http::outcome::kUpdateFailed));
    const util::Json before = ProtocolJson(protocol);
    if (const std::string bad = ApplyProtocolParams(p, /*empty_clears=*/true, protocol); !bad.empty())
      return http::Send(res, http::outcome::Refused(bad));
    if (const std::string bad = CheckProtocol(protocol); !bad.empty()) return http::Send(res, http::outcome::Refused(bad));

    if (!change.Begin() || !Up_TaskProtocol(change.conn(), t.T_task_id, protocol) ||
        !change.Audit(AuditEntry{kActProtocol, std::nullopt, before, ProtocolJson(protocol), ""}) || !change.Commit())
      return http::Send(res, http::Fail(http::outcome::kUpdateFailed));
  }

  util::Json logged = util::Json::object();
  logged["T_task_id"] = t.T_task_id;
  logged["T_protocol"] = ProtocolJson(protocol);
  oplog::Add_UserLogs_T(pool_, admin.T_uuid, "任务管理", "修改任务协议", logged);
  http::Send(res, http::Ok());
}

}  // namespace task

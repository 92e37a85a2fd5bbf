/*
 * Answers the HTTP requests for signing a task, listing and verifying its signatures, reopening
 * it, and reading or verifying its audit trail. The handlers get the caller's account or the task
 * already looked up, hand the work to the sign-off functions, and turn the outcome into one reply.
 * Signing and reopening share the password check, which sends its own refusal, and both write to
 * the operation log only once the change has succeeded. The locking and the rules on the record's
 * state are left to Sign_Task and Reopen_Task.
 */
#include "task/signoff_controller.h"

#include "account/login_throttle.h"
#include "core/long_work.h"
#include "http/client_address.h"
#include "http/outcomes.h"
#include "http/params.h"
#include "oplog/oplog_model.h"
#include "task/task_model.h"
#include "util/json.h"
#include "util/result.h"

namespace task {
namespace {

// Wait in seconds given to SendBusy when too many password checks run at once.
constexpr int kBusyRetryAfterSeconds = 1;

}  // namespace

// The last field sets the admin flag, which SignRole needs to tell an administrator's meanings
// from an owner's.
Actor ActorOf(const account::Admin& admin) { return Actor{admin.T_uuid, admin.T_user, admin.T_name, true}; }
Actor ActorOf(const account::User& user) { return Actor{user.T_uuid, user.T_user, user.T_name, false}; }

// An empty result means the gate is open and the caller goes on with its change. A failed gate
// gets the caller's own outcome, since each route words its failure differently; the other
// refusals are the same for all routes.
std::optional<http::Reply> ChangeRefusal(TaskChange::Gate gate, const http::Outcome& failed) {
  switch (gate) {
    case TaskChange::Gate::kOpen: return std::nullopt;
    case TaskChange::Gate::kFrozen: return http::Fail(http::outcome::kFrozen);
    case TaskChange::Gate::kNoReason: return http::Fail(http::outcome::kNoReason);
    case TaskChange::Gate::kBusy: return http::Fail(http::outcome::kBusy);
    case TaskChange::Gate::kFailed: break;
  }
  return http::Fail(failed);
}

// True only when the password matches. On false the reply has already been sent, so the caller
// must return without writing to res again.
bool SignOffController::PasswordOk(const http::Request& req, http::Response& res, const std::string& kind,
                                   const std::string& user, const std::string& stored) {
  const http::Params p(req);
  const std::string given = p.Text("Password");
  // An empty password is refused before the throttle is consulted, so it does not count as a
  // failed try.
  if (given.empty()) {
    http::Send(res, http::Fail(http::outcome::kWrongPassword));
    return false;
  }
  // The same counts as the logins of this account name from this address: a guessed password
  // costs a signer as many tries as a login would.
  account::LoginThrottle throttle(pool_, checks_.login_failures, checks_.config, kind, user,
                                  http::ClientAddress(req, checks_.trusted_proxies));
  // A throttled account gets the same answer as a wrong password, and the given password is not
  // checked at all, even if it is right.
  if (throttle.Refused()) {
    http::Send(res, http::Fail(http::outcome::kWrongPassword));
    return false;
  }
  const util::Status checked = account::Check_Password(checks_.password_checks, stored, given);
  if (checked) {
    throttle.Succeeded();
    return true;
  }
  // Busy means the password was never judged, so neither Succeeded nor Failed is recorded: the
  // signer loses no try to server load.
  if (checked.Is(util::Failure::kBusy)) {
    http::SendBusy(res, kBusyRetryAfterSeconds, "503 too many password checks at once, retry later");
    return false;
  }
  throttle.Failed();
  http::Send(res, http::Fail(http::outcome::kWrongPassword));
  return false;
}

// The steps run from cheap to costly: role, password, long-work budget, signature. A meaning the
// actor may not sign is thus refused without using up a password try, and a wrong password never
// takes up a long-work place.
void SignOffController::SendSign(const http::Request& req, http::Response& res, const Task& t, const Actor& actor,
                                 const std::string& kind, const std::string& stored) {
  const http::Params p(req);
  const std::string meaning = p.Text("Meaning");
  if (const SignOutcome role = SignRole(t.T_uuid, actor, meaning); role != SignOutcome::kDone)
    return http::Send(res, http::Fail(SignAnswer(role)));
  if (!PasswordOk(req, res, kind, actor.T_user, stored)) return;
  // The digest reads the whole task table: long work.
  const auto budget = core::EnterLongWork(long_work_, res);
  if (!budget) return;
  Signature s;
  const std::string comment = p.Text("Comment");
  // SignRole looked only at owner, actor and meaning. The order rules are tested in here under the
  // task lock, so an approval that lands during the password check still leads to a refusal. s is
  // used only after kDone.
  const SignOutcome done = Sign_Task(pool_, locks_, t.T_task_id, actor, meaning, comment, &s);
  if (done != SignOutcome::kDone) return http::Send(res, http::Fail(SignAnswer(done)));

  // Logged after the signature is stored; nothing below depends on the log entry's result, and the
  // signature stands either way.
  util::Json logged = util::Json::object();
  logged["T_task_id"] = t.T_task_id;
  logged["Meaning"] = s.Meaning;
  logged["Digest"] = s.Digest;
  logged["Comment"] = s.Comment;
  oplog::Add_UserLogs_T(pool_, actor.T_uuid, "任务签署", "签署" + s.Meaning, logged);
  http::Send(res, http::Ok(SignatureJson(s)));
}

// /TaskSign/Sign: an administrator signs "编制" (a task without owner), "审核" or "批准".
void SignOffController::Sign(const http::Request& req, http::Response& res, const account::Admin& admin,
                             const Task& t) {
  SendSign(req, res, t, ActorOf(admin), "Admin", admin.T_pass);
}

// /UserTaskSign/Sign: the owner signs "编制" of their own task.
void SignOffController::UserTaskSign_Sign(const http::Request& req, http::Response& res, const account::User& user,
                                          const Task& t) {
  SendSign(req, res, t, ActorOf(user), "User", user.T_pass);
}

// /TaskSign/List and /UserTaskSign/List: every signature of the task, void ones included, oldest
// first.
void SignOffController::List(const http::Request&, http::Response& res, const Task& t) {
  // Absent is a read error; a task nobody has signed gives an empty list and so an empty array,
  // not a failure.
  const auto list = Read_TaskSign_List(pool_, t.T_task_id);
  if (!list) return http::Send(res, http::Fail(http::outcome::kReadFailed));
  util::Json arr = util::Json::array();
  for (const auto& s : *list) arr.push_back(SignatureJson(s));
  http::Send(res, http::Ok(std::move(arr)));
}

// /TaskSign/Verify and /UserTaskSign/Verify: the record digest recomputed now against the latest
// valid signature.
void SignOffController::Verify(const http::Request&, http::Response& res, const Task& t) {
  // Verifying recomputes the record digest from the whole task table, so it needs the same budget
  // as signing.
  const auto budget = core::EnterLongWork(long_work_, res);
  if (!budget) return;
  const auto v = Verify_TaskSign(pool_, t.T_task_id);
  if (!v) return http::Send(res, http::Fail(http::outcome::kReadFailed));
  util::Json j = util::Json::object();
  j["Digest_now"] = v->Digest_now;
  // Null when no valid signature exists, for example right after a reopening has made them all
  // void. This lets the client tell an unsigned record from one whose digest differs, as Match is
  // false in both cases.
  j["Digest_signed"] = v->Digest_signed ? util::Json(*v->Digest_signed) : util::Json(nullptr);
  j["Match"] = v->Match;
  j["Chain_ok"] = v->Chain_ok;
  j["Version"] = v->Version;
  http::Send(res, http::Ok(std::move(j)));
}

// /TaskSign/Reopen: an approved task unfrozen; its valid signatures become void with Reason and
// its version goes up by one.
void SignOffController::Reopen(const http::Request& req, http::Response& res, const account::Admin& admin,
                               const Task& t) {
  const http::Params p(req);
  const std::string reason = p.Text("Reason");
  // Tested before the password, so a forgotten reason costs no try.
  if (reason.empty()) return http::Send(res, http::Fail(http::outcome::kNoReason));
  if (!PasswordOk(req, res, "Admin", admin.T_user, admin.T_pass)) return;
  int64_t version = 0;
  // version is set by a successful reopening: a task approved at version 1 comes back as 2. Every
  // other outcome returns before it is logged or sent.
  switch (Reopen_Task(pool_, locks_, t.T_task_id, ActorOf(admin), reason, &version)) {
    case ReopenOutcome::kDone: break;
    case ReopenOutcome::kNotApproved: return http::Send(res, http::Fail(http::outcome::kNotApproved));
    case ReopenOutcome::kBusy: return http::Send(res, http::Fail(http::outcome::kBusy));
    case ReopenOutcome::kFailed: return http::Send(res, http::Fail(http::outcome::kUpdateFailed));
  }
  util::Json logged = util::Json::object();
  logged["T_task_id"] = t.T_task_id;
  logged["Version"] = version;
  logged["Reason"] = reason;
  oplog::Add_UserLogs_T(pool_, admin.T_uuid, "任务签署", "重新打开", logged);
  util::Json data = util::Json::object();
  data["Version"] = version;
  http::Send(res, http::Ok(std::move(data)));
}

// /TaskAudit/List and /UserTaskAudit/List: the task's trail, newest first, paged.
void SignOffController::Audit_List(const http::Request& req, http::Response& res, const Task& t) {
  const http::Params p(req);
  // The same page arguments go into the query and into the paged reply, so the reply describes the
  // page that was actually read.
  const auto page = http::ReadPageArgs(p, core::Page_size);
  const auto trail = Read_TaskAudit_List(pool_, t.T_task_id, page.page, page.page_z);
  if (!trail) return http::Send(res, http::Fail(http::outcome::kReadFailed));
  util::Json arr = util::Json::array();
  for (const auto& r : trail->list) arr.push_back(AuditJson(r));
  http::Send(res, http::Ok(http::Paged(std::move(arr), trail->total, page)));
}

// /TaskAudit/Verify: the trail's chain walked from its first entry to the head kept with the task.
void SignOffController::Audit_Verify(const http::Request&, http::Response& res, const Task& t) {
  const auto v = Verify_TaskAudit(pool_, t.T_task_id);
  if (!v) return http::Send(res, http::Fail(http::outcome::kReadFailed));
  util::Json j = util::Json::object();
  j["Entries"] = v->Entries;
  j["Chain_ok"] = v->Chain_ok;
  // Null while the chain holds. With 5 entries stored and a head that names a sixth, it is 6, one
  // past the last stored entry.
  j["First_bad"] = v->First_bad ? util::Json(*v->First_bad) : util::Json(nullptr);
  http::Send(res, http::Ok(std::move(j)));
}

}  // namespace task

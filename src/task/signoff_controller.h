#pragma once
// /TaskSign/* and /UserTaskSign/* (signatures of a task's record: sign, list, verify; reopening),
// /TaskAudit/* and /UserTaskAudit/List (the audit trail). The /User* routes serve a user's own
// tasks only; another owner's task answers as an unknown one. Signing and reopening check the
// caller's own password afresh, counted in the login throttle and hashed in the login's bounded
// pool (task/signoff.h has the rules).
#include <string>

#include "http/message.h"
#include "http/outcomes.h"
#include "http/reply.h"

#include "account/account_model.h"
#include "account/login_throttle.h"
#include "cache/record_cache.h"
#include "db/mysql.h"
#include "util/work_budget.h"
#include "task/signoff.h"
#include "task/task_route.h"

namespace task {

Actor ActorOf(const account::Admin& admin);
Actor ActorOf(const account::User& user);

// The reply to a change the sign-off turns away (frozen, no reason, busy), or to a lock that could
// not be had (failed); absent when the change may go ahead.
std::optional<http::Reply> ChangeRefusal(TaskChange::Gate gate, const http::Outcome& failed);

class SignOffController {
 public:
  // A signature's password is checked as a login checks it (checks); signing and verifying run in
  // the long-work share.
  SignOffController(db::Pool& pool, TaskLocks locks, util::WorkBudget& long_work, account::LoginChecks checks)
      : pool_(pool), locks_(std::move(locks)), long_work_(long_work), checks_(checks) {}

  AdminTaskRoute Sign, Reopen;
  UserTaskRoute UserTaskSign_Sign;
  TaskRoute List, Verify, Audit_List, Audit_Verify;

 private:
  // kind: "Admin" or "User" (the throttle's account table); stored: the caller's stored password.
  void SendSign(const http::Request& req, http::Response& res, const Task& t, const Actor& actor,
                const std::string& kind, const std::string& stored);
  // Checks Password for the caller; false when the reply (wrong password, throttled, busy) was sent.
  bool PasswordOk(const http::Request& req, http::Response& res, const std::string& kind, const std::string& user,
                  const std::string& stored);

  db::Pool& pool_;
  const TaskLocks locks_;
  util::WorkBudget& long_work_;
  const account::LoginChecks checks_;
};

}  // namespace task

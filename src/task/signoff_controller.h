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
  SignOffController(db::Pool& pool, cache::RecordCache& tasks, TaskLocks locks, util::WorkBudget& long_work,
                    account::LoginChecks checks)
      : pool_(pool), tasks_(tasks), locks_(std::move(locks)), long_work_(long_work), checks_(checks) {}

  void Sign(const http::Request& req, http::Response& res, const account::Admin& admin);
  void List(const http::Request& req, http::Response& res, const account::Admin& admin);
  void Verify(const http::Request& req, http::Response& res, const account::Admin& admin);
  void Reopen(const http::Request& req, http::Response& res, const account::Admin& admin);
  void UserTaskSign_Sign(const http::Request& req, http::Response& res, const account::User& user);
  void UserTaskSign_List(const http::Request& req, http::Response& res, const account::User& user);
  void UserTaskSign_Verify(const http::Request& req, http::Response& res, const account::User& user);
  void Audit_List(const http::Request& req, http::Response& res, const account::Admin& admin);
  void Audit_Verify(const http::Request& req, http::Response& res, const account::Admin& admin);
  void UserTaskAudit_List(const http::Request& req, http::Response& res, const account::User& user);

 private:
  // kind: "Admin" or "User" (the throttle's account table); stored: the caller's stored password;
  // owner as in the other controllers (nullptr: any task).
  void SendSign(const http::Request& req, http::Response& res, const Actor& actor, const std::string& kind,
                const std::string& stored, const std::string* owner);
  void SendList(const http::Request& req, http::Response& res, const std::string* owner);
  void SendVerify(const http::Request& req, http::Response& res, const std::string* owner);
  void SendAudit(const http::Request& req, http::Response& res, const std::string* owner);
  // Checks Password for the caller; false when the reply (wrong password, throttled, busy) was sent.
  bool PasswordOk(const http::Request& req, http::Response& res, const std::string& kind, const std::string& user,
                  const std::string& stored);

  db::Pool& pool_;
  cache::RecordCache& tasks_;
  const TaskLocks locks_;
  util::WorkBudget& long_work_;
  const account::LoginChecks checks_;
};

}  // namespace task

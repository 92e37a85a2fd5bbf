#pragma once
// /Login_Admin_verification and /Login_verification: account name and password in, token out
// (reply Data and cookie User_tokey).
#include "http/route.h"

#include <string>

#include "account/account_model.h"
#include "account/login_throttle.h"
#include "cache/record_cache.h"
#include "db/mysql.h"
#include "util/result.h"

namespace account {

// "User_tokey=<token>; Path=/; Expires=<now + 1 hour, RFC 1123 GMT>; Max-Age=3600".
std::string TokenCookie(const std::string& token, int64_t now_unix_seconds);

class AccountController {
 public:
  // A login's password is checked and its failures counted through checks; its token is stored in
  // tokens.
  AccountController(db::Pool& pool, cache::RecordCache& tokens, LoginChecks checks)
      : pool_(pool), tokens_(tokens), checks_(checks) {}

  http::OpenRoute Login_Admin_verification, Login_verification;

 private:
  // What tells the two logins apart: the trace's label, the throttle's account table and the
  // operation log's title.
  struct LoginKind {
    const char* route;
    const char* table;
    const char* logged;
  };
  // The account whose name and password these are, or why there is none.
  template <class R>
  using ReadVerified = util::Result<R> (*)(db::Pool& pool, util::WorkGate& password_checks, const std::string& name,
                                           const std::string& password);
  // A login: throttled per account name and address, the password checked by read, a token
  // stored, answered and set as the cookie, and one operation-log row.
  template <class R>
  void Login(const http::Request& req, http::Response& res, const LoginKind& kind, ReadVerified<R> read);

  db::Pool& pool_;
  cache::RecordCache& tokens_;
  const LoginChecks checks_;
};

}  // namespace account

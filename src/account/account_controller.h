#pragma once
// /Login_Admin_verification and /Login_verification: account name and password in, token out
// (reply Data and cookie User_tokey).
#include "http/message.h"

#include <string>

#include "account/login_throttle.h"
#include "cache/record_cache.h"
#include "db/mysql.h"

namespace account {

// "User_tokey=<token>; Path=/; Expires=<now + 1 hour, RFC 1123 GMT>; Max-Age=3600".
std::string TokenCookie(const std::string& token, int64_t now_unix_seconds);

class AccountController {
 public:
  // A login's password is checked and its failures counted through checks; its token is stored in
  // tokens.
  AccountController(db::Pool& pool, cache::RecordCache& tokens, LoginChecks checks)
      : pool_(pool), tokens_(tokens), checks_(checks) {}

  void Login_Admin_verification(const http::Request& req, http::Response& res);
  void Login_verification(const http::Request& req, http::Response& res);

 private:
  db::Pool& pool_;
  cache::RecordCache& tokens_;
  const LoginChecks checks_;
};

}  // namespace account

#pragma once
// /Login_Admin_verification and /Login_verification: account name and password in, token out
// (reply Data and cookie User_tokey).
#include "http/message.h"

#include <string>

#include "core/context.h"

namespace account {

// "User_tokey=<token>; Path=/; Expires=<now + 1 hour, RFC 1123 GMT>; Max-Age=3600".
std::string TokenCookie(const std::string& token, int64_t now_unix_seconds);

class AccountController {
 public:
  explicit AccountController(core::Context& ctx) : ctx_(ctx) {}

  void Login_Admin_verification(const http::Request& req, http::Response& res);
  void Login_verification(const http::Request& req, http::Response& res);

 private:
  core::Context& ctx_;
};

}  // namespace account

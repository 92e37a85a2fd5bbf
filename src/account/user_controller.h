#pragma once
// /User/List, /User/Add, /User/Up, /User/Del: user management by administrators. Every change is
// followed by one operation-log row (class "用户管理") naming the acting administrator; the logged
// record never carries a password field.
#include "http/message.h"

#include "account/account_model.h"
#include "core/context.h"

namespace account {

class UserController {
 public:
  explicit UserController(core::Context& ctx) : ctx_(ctx) {}

  void List(const http::Request& req, http::Response& res, const account::Admin& admin);
  void Add(const http::Request& req, http::Response& res, const account::Admin& admin);
  void Up(const http::Request& req, http::Response& res, const account::Admin& admin);
  void Del(const http::Request& req, http::Response& res, const account::Admin& admin);

 private:
  core::Context& ctx_;
};

}  // namespace account

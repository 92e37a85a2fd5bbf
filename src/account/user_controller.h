#pragma once
// /User/List, /User/Add, /User/Up, /User/Del: user management by administrators. Every change is
// followed by one operation-log row (class "用户管理") naming the acting administrator; the logged
// record never carries a password field.
#include <httplib.h>

#include "app/context.h"

namespace account {

class UserController {
 public:
  explicit UserController(app::Context& ctx) : ctx_(ctx) {}

  void List(const httplib::Request& req, httplib::Response& res);
  void Add(const httplib::Request& req, httplib::Response& res);
  void Up(const httplib::Request& req, httplib::Response& res);
  void Del(const httplib::Request& req, httplib::Response& res);

 private:
  app::Context& ctx_;
};

}  // namespace account

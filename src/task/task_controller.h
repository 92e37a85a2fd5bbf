#pragma once
// /Task/List, /Task/Get, /Task/Add, /Task/Up, /Task/Del (administrators) and /UserTask/List (a
// user's own tasks). Every change is followed by one operation-log row (class "任务管理").
#include "http/message.h"

#include "core/context.h"

namespace task {

class TaskController {
 public:
  explicit TaskController(core::Context& ctx) : ctx_(ctx) {}

  void List(const http::Request& req, http::Response& res);
  void UserTaskList(const http::Request& req, http::Response& res);
  void Get(const http::Request& req, http::Response& res);
  void Add(const http::Request& req, http::Response& res);
  void Up(const http::Request& req, http::Response& res);
  void Del(const http::Request& req, http::Response& res);

 private:
  core::Context& ctx_;
};

}  // namespace task

#pragma once
// /Task/List, /Task/Get, /Task/Add, /Task/Up, /Task/Del (administrators) and /UserTask/List (a
// user's own tasks). Every change is followed by one operation-log row (class "任务管理").
#include <httplib.h>

#include "app/context.h"

namespace task {

class TaskController {
 public:
  explicit TaskController(app::Context& ctx) : ctx_(ctx) {}

  void List(const httplib::Request& req, httplib::Response& res);
  void UserTaskList(const httplib::Request& req, httplib::Response& res);
  void Get(const httplib::Request& req, httplib::Response& res);
  void Add(const httplib::Request& req, httplib::Response& res);
  void Up(const httplib::Request& req, httplib::Response& res);
  void Del(const httplib::Request& req, httplib::Response& res);

 private:
  app::Context& ctx_;
};

}  // namespace task

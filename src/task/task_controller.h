#pragma once
// /Task/List, /Task/Get, /Task/Add, /Task/Up, /Task/Del (administrators), /UserTask/List and
// /UserTask/Get (a user's own tasks). Every change is followed by one operation-log row (class "任务管理").
#include "http/message.h"

#include "account/account_model.h"
#include "cache/record_cache.h"
#include "db/mysql.h"
#include "task/extract.h"

namespace task {

class TaskController {
 public:
  TaskController(db::Pool& pool, cache::RecordCache& tasks, TaskLocks locks)
      : pool_(pool), tasks_(tasks), locks_(std::move(locks)) {}

  void List(const http::Request& req, http::Response& res, const account::Admin& admin);
  void UserTaskList(const http::Request& req, http::Response& res, const account::User& user);
  void UserTaskGet(const http::Request& req, http::Response& res, const account::User& user);
  void Get(const http::Request& req, http::Response& res, const account::Admin& admin);
  void Add(const http::Request& req, http::Response& res, const account::Admin& admin);
  void Up(const http::Request& req, http::Response& res, const account::Admin& admin);
  void Del(const http::Request& req, http::Response& res, const account::Admin& admin);

 private:
  db::Pool& pool_;
  cache::RecordCache& tasks_;
  const TaskLocks locks_;
};

}  // namespace task

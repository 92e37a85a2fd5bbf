#pragma once
// /TaskProtocol/Get and /TaskProtocol/Up (administrators) and /UserTaskProtocol/Get (the task's
// owner): the stored protocol of a verification task (task/protocol.h). A change is followed by
// one operation-log row (class "任务管理", title "修改任务协议").
#include <string>

#include "http/message.h"

#include "account/account_model.h"
#include "cache/record_cache.h"
#include "db/mysql.h"
#include "task/extract.h"

namespace task {

class TaskProtocolController {
 public:
  TaskProtocolController(db::Pool& pool, cache::RecordCache& tasks, TaskLocks locks)
      : pool_(pool), tasks_(tasks), locks_(std::move(locks)) {}

  void Get(const http::Request& req, http::Response& res, const account::Admin& admin);
  void Up(const http::Request& req, http::Response& res, const account::Admin& admin);
  void UserTaskProtocol_Get(const http::Request& req, http::Response& res, const account::User& user);

 private:
  // The protocol shared by the administrators' and the users' route; owner: when set, only a task
  // of that owner is served.
  void SendProtocol(const http::Request& req, http::Response& res, const std::string* owner);

  db::Pool& pool_;
  cache::RecordCache& tasks_;
  const TaskLocks locks_;
};

}  // namespace task

#pragma once
// /TaskData/* and /UserTaskData/List: a task's data table filled by extraction from a device
// class, listed, edited row by row, and checked for continuity. Administrators only, except
// /UserTaskData/List (users). Every change is followed by one operation-log row.
#include <string>

#include "http/message.h"

#include "account/account_model.h"
#include <memory>

#include "cache/record_cache.h"
#include "db/mysql.h"
#include "task/extract.h"
#include "util/work_budget.h"

namespace ops {
class Metrics;
}

namespace task {

class TaskDataController {
 public:
  // long_work: the share extraction, check, statistics and fill run in; metrics: the start-up's
  // slot of the metrics, read per request (empty: nothing counted).
  TaskDataController(db::Pool& pool, cache::RecordCache& tasks, TaskLocks locks, util::WorkBudget& long_work,
                     const std::shared_ptr<ops::Metrics>& metrics)
      : pool_(pool), tasks_(tasks), locks_(std::move(locks)), long_work_(long_work), metrics_(metrics) {}

  void Extract_TaskData(const http::Request& req, http::Response& res, const account::Admin& admin);
  void TaskData_List(const http::Request& req, http::Response& res, const account::Admin& admin);
  void UserTaskData_List(const http::Request& req, http::Response& res, const account::User& user);
  void TaskDataClass_List(const http::Request& req, http::Response& res, const account::Admin& admin);
  void TaskData_Add(const http::Request& req, http::Response& res, const account::Admin& admin);
  void TaskData_AddS(const http::Request& req, http::Response& res, const account::Admin& admin);
  void TaskData_Up(const http::Request& req, http::Response& res, const account::Admin& admin);
  void TaskData_Del(const http::Request& req, http::Response& res, const account::Admin& admin);
  void TaskData_Del_t_id(const http::Request& req, http::Response& res, const account::Admin& admin);
  void Check(const http::Request& req, http::Response& res, const account::Admin& admin);
  void Stats(const http::Request& req, http::Response& res, const account::Admin& admin);
  void Fill(const http::Request& req, http::Response& res, const account::Admin& admin);
  void UserTaskData_Stats(const http::Request& req, http::Response& res, const account::User& user);
  void Series(const http::Request& req, http::Response& res, const account::Admin& admin);
  void UserTaskData_Series(const http::Request& req, http::Response& res, const account::User& user);
  void Calibration(const http::Request& req, http::Response& res, const account::Admin& admin);
  void UserTaskData_Calibration(const http::Request& req, http::Response& res, const account::User& user);

 private:
  // The paged list shared by the administrators' and the users' route.
  // owner: when set, only a task of that owner is served.
  void SendList(const http::Request& req, http::Response& res, const std::string* owner);
  // /TaskData/Del and /TaskData/DelTid: same checks, reply and log; by_member: Id is a member
  // number and every row of it goes.
  void DeleteRows(const http::Request& req, http::Response& res, const account::Admin& admin, bool by_member);
  // The statistics shared by the administrators' and the users' route (owner as in SendList).
  void SendStats(const http::Request& req, http::Response& res, const std::string* owner);
  // The compact series shared by the administrators' and the users' route (owner as in SendList).
  void SendSeries(const http::Request& req, http::Response& res, const std::string* owner);
  // The series' calibration shared by the administrators' and the users' route (owner as in SendList).
  void SendCalibration(const http::Request& req, http::Response& res, const std::string* owner);

  db::Pool& pool_;
  cache::RecordCache& tasks_;
  const TaskLocks locks_;
  util::WorkBudget& long_work_;
  const std::shared_ptr<ops::Metrics>& metrics_;
};

}  // namespace task

#pragma once
// /TaskData/* and /UserTaskData/*: a task's data table filled by extraction from a device class,
// listed, edited row by row, checked for continuity, its statistics, series and calibration.
// Administrators only, except the /UserTaskData/* reads of a user's own tasks. Every change is
// followed by one operation-log row.
#include <memory>
#include <string>

#include "account/route.h"
#include "cache/record_cache.h"
#include "db/mysql.h"
#include "task/extract.h"
#include "task/task_route.h"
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

  // Routes about the task the request names (task/task_route.h); the ones that serve administrators
  // and users alike take only the task.
  AdminTaskRoute Extract_TaskData, TaskData_Add, TaskData_AddS, Fill;
  TaskRoute TaskData_List, TaskDataClass_List, Check, Stats, Series, Calibration;
  // These check their other parameters before the task's id.
  account::AdminRoute TaskData_Up, TaskData_Del, TaskData_Del_t_id;

 private:
  // /TaskData/Del and /TaskData/DelTid: same checks, reply and log; by_member: Id is a member
  // number and every row of it goes.
  void DeleteRows(const http::Request& req, http::Response& res, const account::Admin& admin, bool by_member);

  db::Pool& pool_;
  cache::RecordCache& tasks_;
  const TaskLocks locks_;
  util::WorkBudget& long_work_;
  const std::shared_ptr<ops::Metrics>& metrics_;
};

}  // namespace task

#pragma once
// /Task/List, /Task/Get, /Task/Add, /Task/Up, /Task/Del (administrators), /UserTask/List and
// /UserTask/Get (a user's own tasks). Every change is followed by one operation-log row (class "任务管理").
#include "account/route.h"
#include "cache/record_cache.h"
#include "db/mysql.h"
#include "task/extract.h"
#include "task/task_route.h"

namespace task {

class TaskController {
 public:
  TaskController(db::Pool& pool, cache::RecordCache& tasks, TaskLocks locks)
      : pool_(pool), tasks_(tasks), locks_(std::move(locks)) {}

  account::AdminRoute List, Add, Del;
  account::UserRoute UserTaskList;
  // /Task/Get, /UserTask/Get and /Task/Up: an unknown task is answered kIdWrong.
  TaskRoute Get;
  AdminTaskRoute Up;

 private:
  db::Pool& pool_;
  cache::RecordCache& tasks_;
  const TaskLocks locks_;
};

}  // namespace task

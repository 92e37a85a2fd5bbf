#pragma once
// /TaskProtocol/Get and /TaskProtocol/Up (administrators) and /UserTaskProtocol/Get (the task's
// owner): the stored protocol of a verification task (task/protocol.h). A change is followed by
// one operation-log row (class "任务管理", title "修改任务协议").
#include "db/mysql.h"
#include "task/extract.h"
#include "task/task_route.h"

namespace task {

class TaskProtocolController {
 public:
  TaskProtocolController(db::Pool& pool, TaskLocks locks) : pool_(pool), locks_(std::move(locks)) {}

  TaskRoute Get;
  AdminTaskRoute Up;

 private:
  db::Pool& pool_;
  const TaskLocks locks_;
};

}  // namespace task

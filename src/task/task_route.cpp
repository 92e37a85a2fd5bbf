/*
 * Looks up the task a request names; a failed read, an unknown id and another owner's task all
 * give nullopt.
 */
#include "task/task_route.h"

#include "http/params.h"

namespace task {

std::optional<Task> RequestedTask(db::Pool& pool, cache::RecordCache& tasks, const http::Request& req,
                                  const std::string* owner) {
  auto t = Read_Task(pool, tasks, http::Params(req).Text("T_task_id"));
  if (!t || (owner && t->T_uuid != *owner)) return std::nullopt;
  return std::move(*t);
}

}  // namespace task

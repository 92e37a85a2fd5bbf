#pragma once
// Routes about one task. The route table resolves the task the request names (T_task_id) before
// the handler runs: an administrator may name any task, a user only one of their own; an unknown
// task, or another owner's, is answered with the route's outcome (kTaskIdWrong on most routes) and
// the handler does not run.
#include <optional>
#include <string>

#include "account/route.h"
#include "cache/record_cache.h"
#include "db/mysql.h"
#include "task/task_model.h"

namespace task {

// A handler that serves administrators and users alike: it needs only the task.
using TaskRoute = void(const http::Request& req, http::Response& res, const Task& t);
// Handlers that also need the caller.
using AdminTaskRoute = void(const http::Request& req, http::Response& res, const account::Admin& admin, const Task& t);
using UserTaskRoute = void(const http::Request& req, http::Response& res, const account::User& user, const Task& t);

// The task the request's T_task_id names; with `owner`, only a task of that owner (a user's own).
std::optional<Task> RequestedTask(db::Pool& pool, cache::RecordCache& tasks, const http::Request& req,
                                  const std::string* owner = nullptr);

}  // namespace task

#pragma once
// The task register (table Task) and its record cache "redis_Task" (entry key = T_task_id, value =
// the whole record's JSON, 24 hours).
//
// A task is one verification job for one owner (T_uuid of a user). Each task owns the data table
// "Z_TaskData_" + T_task_id (task_data_model.h), created with the task and left behind when the
// task is deleted. Every area that works on a task resolves the request's id with Read_Task and
// then uses the T_task_id of the stored record, never the request text, to name that table.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cache/record_cache.h"
#include "core/config.h"
#include "db/mysql.h"
#include "db/page.h"
#include "db/schema.h"
#include "db/table.h"
#include "util/json_fwd.h"
#include "util/result.h"
#include "util/time.h"

namespace task {

struct Task {
  int64_t Id = 0;
  std::string T_task_id;  // 12 ASCII letters and digits, drawn by Add_Task
  std::string T_uuid;     // owner (User.T_uuid); "" = no owner
  std::string T_name;
  std::string T_doc1, T_pdf1, T_doc2, T_pdf2, T_doc3, T_pdf3;  // free text, stored as sent
  int32_t T_Visit = 0;  // kept and returned; nothing in the service sets it
  int32_t T_State = 0;  // 1 = listed
  util::Time CreateTime, UpdateTime;
};

const db::Table<Task>& TaskTable();
// A task as replies show it: no Id, no owner.
util::Json Task_RJson(const Task& t);

// Registers Task and TaskProtocol and opens the cache "redis_Task" (configuration reported through
// the logger).
void RegisterTables(db::Registry& registry, cache::RecordCache& tasks, const core::Config& config);

// Cache put under key for 24 hours; false when Redis failed or the cache is closed (logged as
// "set key:" ...). The database is never touched.
bool Redis_Task_Set(cache::RecordCache& tasks, const std::string& key, const Task& r);
// Cache get: logs "找到key:" / "没有 找到key:" with the key; absent on a miss.
std::optional<Task> Redis_Task_Get(cache::RecordCache& tasks, const std::string& key);

// Cache first; on a miss the row whose T_task_id equals the argument byte for byte, which is then
// cached. kNotFound when there is none, kConnection when the read failed (logged). The state plays
// no part.
util::Result<Task> Read_Task(db::Pool& pool, cache::RecordCache& tasks, const std::string& T_task_id);

// Draws a fresh T_task_id (retrying while a row with that id exists), inserts r with it, creates
// the task's empty data table (its failure does not fail the add) and caches the inserted record.
// Any protocol stored under the new id is dropped.
// The new id; a failure when the insert failed (logged), in which case no table is created.
util::Result<std::string> Add_Task(db::Pool& pool, cache::RecordCache& tasks, Task r);

// Writes the named fields (plus UpdateTime) of the row with m.Id and caches m under m.T_task_id.
// Prints "Number of records updated in database:" and the count on the standard output; a count
// of 0 is still success. Fails on a database error.
util::Status Update_Task(db::Pool& pool, cache::RecordCache& tasks, Task m, const std::vector<std::string>& cols);

// Deletes the row with v.Id and drops the cache entry under v.T_task_id, the task's protocol, its
// reading origins and its extraction record (task/origin.h); the data table stays.
// Logs "Number of records deleted in database:" and the count; 0 is still success.
util::Status Delete_Task(db::Pool& pool, cache::RecordCache& tasks, const Task& v);

using TaskPage = db::Page<Task>;

// Listed (T_State 1) tasks whose owner is exactly T_uuid (so "" lists only owner-less tasks) and
// whose name contains T_name case-insensitively (NULL names never match), newest first, paged
// with offset (page-1)*page_z and limit page_z. kConnection when the page or its count could not be
// read in full.
util::Result<TaskPage> Read_UserTask_List(db::Pool& pool, const std::string& T_uuid, const std::string& T_name,
                                          int64_t page, int64_t page_z);

// Replies' form of a page: an array of Task_RJson, or null when there are none.
util::Json Task_RListJson(const std::vector<Task>& list);

// A listed task with its owner, as the administrators' list of every owner shows it.
struct OwnedTask {
  Task task;               // its T_uuid: the owner's uuid as stored ("" = no owner)
  std::string Owner_name;  // User.T_name of that uuid; "" without an owner or when no user has it
  std::string Owner_user;  // User.T_user (the account name), likewise
};

using OwnedTaskPage = db::Page<OwnedTask>;

// Listed (T_State 1) tasks of every owner, owner-less ones included, when T_uuid is empty, else
// those of exactly that owner; name filter, order and paging as Read_UserTask_List. Each record
// carries its owner's name and account, read in the same statement. kConnection (logged) when the
// page or its count could not be read.
util::Result<OwnedTaskPage> Read_Task_List_AnyOwner(db::Pool& pool, const std::string& T_uuid,
                                                    const std::string& T_name, int64_t page, int64_t page_z);

// Replies' form: each record is the Task_RJson followed by T_uuid, Owner_name and Owner_user; null when
// there are none.
util::Json OwnedTaskListJson(const std::vector<OwnedTask>& list);

}  // namespace task

#pragma once
// The service's parts, built once at start-up in dependency order and then only read: the
// settings, the MySQL pool, the registered tables and the record caches. Only the start-up and the
// route table see it whole; each controller and model function is handed the parts it uses.
#include <memory>
#include <string>

#include "cache/record_cache.h"
#include "core/config.h"
#include "db/mysql.h"
#include "db/named_lock.h"
#include "db/schema.h"
#include "http/client_address.h"
#include "util/work_budget.h"
#include "util/work_gate.h"

namespace storage {
class Qiniu;
}
namespace ops {
class Metrics;
}

namespace app {

struct Context {
  core::Config config;
  db::Registry registry;
  // The MySQL pool, made from the settings before the routes are bound (their controllers keep
  // references to it) and connected by app::OpenDatabase.
  std::unique_ptr<db::Pool> pool;
  // Locks shared with every other instance (made with the pool, gone before it).
  std::unique_ptr<db::Locks> locks;

  // Record caches (their Redis key prefixes in brackets).
  cache::RecordCache tokens;              // login tokens (redis_Tokey)
  cache::RecordCache devices;             // Device rows by T_sn (redis_Device)
  cache::RecordCache device_class_lists;  // DeviceClassList rows by T_sn (redis_DeviceClassList)
  cache::RecordCache tasks;               // Task rows by T_task_id (redis_Task)
  // Failed-login counts, shared by every instance (redis_LoginFail).
  cache::RecordCache login_failures;
  // Reverse proxies whose X-Forwarded-For names the client (HTTPTrustedProxies).
  http::TrustedProxies trusted_proxies;

  // Object-store client (null until created at start-up).
  std::shared_ptr<storage::Qiniu> qiniu;

  // Password hashes computed at once (logins and new passwords); bounds set at start-up from the
  // Login_* settings.
  util::WorkGate password_checks{util::CoresLessOne(), 8, std::chrono::seconds(10)};
  // The pool's connections that long work (exports, extraction, continuity check, statistics,
  // fill) may hold at once, and its queue; bounds set at start-up from the LongWork_* settings.
  util::WorkBudget long_work{16, 16};
  // The metrics page's counters and samplers (null until the routes are bound).
  std::shared_ptr<ops::Metrics> metrics;

  // Directory of the HTML views ("views" under the working directory).
  std::string view_dir = "views";
  // Directory of the operator console's files ("console" under the working directory).
  std::string console_dir = "console";

  db::Pool& db() { return *pool; }
};

}  // namespace app

#pragma once
// Everything a request needs, built once at start-up in dependency order and then only read:
// the settings, the MySQL pool, the registered tables and the record caches.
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

namespace core {

struct Context {
  Config config;
  db::Registry registry;
  std::unique_ptr<db::Pool> pool;
  // Locks shared with every other instance (made with the pool, gone before it).
  std::unique_ptr<db::Locks> locks;

  // Record caches, named after their Redis key prefixes.
  cache::RecordCache redis_Tokey;
  cache::RecordCache redis_Device;
  cache::RecordCache redis_DeviceClassList;
  cache::RecordCache redis_Task;
  // Failed-login counts, shared by every instance.
  cache::RecordCache redis_LoginFail;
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

}  // namespace core

#pragma once
// MariaDB/MySQL access: a bounded connection pool and prepared statements with every value bound.
// Results come back as text (NULL as absent), streamed row by row.
#include <mysql.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/time.h"

namespace db {

// One bound statement parameter. monostate binds SQL NULL.
using Value = std::variant<std::monostate, int64_t, double, std::string, util::Time>;

struct ConnConfig {
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string user, password, database;
  unsigned connect_timeout_s = 5;
  unsigned read_timeout_s = 900;  // long statements (bulk copies) run in one round trip
};

// Splits "host:port" (port 3306 when absent or malformed).
void SplitHostPort(const std::string& addr, std::string& host, unsigned& port);

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using MysqlPtr = std::unique_ptr<MYSQL, MysqlCloser>;

// Opens one connection (utf8mb4). Absent on failure, with the server's message in *error.
MysqlPtr Connect(const ConnConfig& cfg, std::string* error);

class Pool;

// How a statement's result columns are read (names, binds and buffers), built on its first run.
struct ResultBinding;

// Prepared statements kept on one pooled connection, keyed by their text, so that a statement a
// connection has run before is executed again without another prepare round trip. Bounded: the
// least recently used statement is closed when a new one would exceed the bound.
class StmtCache {
 public:
  static constexpr size_t kMaxStatements = 32;
  StmtCache();
  StmtCache(const StmtCache&) = delete;
  StmtCache& operator=(const StmtCache&) = delete;
  ~StmtCache();

  // The cached statement for sql, or null. *binding (when given) is set to the statement's kept
  // result binding slot, which lives as long as the statement stays cached.
  MYSQL_STMT* Find(const std::string& sql, std::unique_ptr<ResultBinding>** binding = nullptr);
  // Takes ownership of stmt, prepared from sql, closing the least recently used one if full.
  // Returns the statement's result binding slot (as Find gives it).
  std::unique_ptr<ResultBinding>* Put(const std::string& sql, MYSQL_STMT* stmt);
  // Closes and forgets the statement for sql (after a failure left it in doubt).
  void Drop(const std::string& sql);
  // Closes every statement (before the connection itself is closed).
  void Clear();
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string sql;
    MYSQL_STMT* stmt;
    uint64_t used;
    std::unique_ptr<ResultBinding> binding;  // empty until the statement's first read
  };
  std::vector<Entry> entries_;
  uint64_t tick_ = 0;
};

// One pooled connection and the statements prepared on it.
struct PooledConn {
  MYSQL* mysql = nullptr;
  StmtCache stmts;
  std::chrono::steady_clock::time_point released;  // when it last went back to the pool
  explicit PooledConn(MYSQL* m) : mysql(m) {}
  ~PooledConn();
};

// A leased connection; returns it to the pool when destroyed. Move-only.
class Lease {
 public:
  Lease() = default;
  Lease(Pool* pool, PooledConn* conn) : pool_(pool), conn_(conn) {}
  Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(o.conn_), broken_(o.broken_) { o.conn_ = nullptr; }
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease();
  MYSQL* get() const { return conn_ ? conn_->mysql : nullptr; }
  // Statements prepared on this connection (reused by the pool-level Exec and Query).
  StmtCache* stmts() const { return conn_ ? &conn_->stmts : nullptr; }
  explicit operator bool() const { return conn_ != nullptr; }
  // The connection failed at the network level: close it instead of pooling it.
  void MarkBroken() { broken_ = true; }

 private:
  Pool* pool_ = nullptr;
  PooledConn* conn_ = nullptr;
  bool broken_ = false;
};

class Pool {
 public:
  // max_open 0 = no limit of our own (bounded by what the server accepts); max_idle 0 keeps none.
  Pool(ConnConfig cfg, int max_idle, int max_open);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Checks that the server is reachable and learns its connection limit. False with the cause.
  bool Open(std::string* error);
  // Waits up to 30 s for a free slot; an empty Lease when no connection can be had.
  Lease Acquire();
  const ConnConfig& config() const { return cfg_; }

  // A snapshot for the metrics page. Counters only grow for the life of the pool.
  struct Stats {
    int leased = 0;               // connections handed out right now
    int idle = 0;                 // connections parked in the pool
    int max_open = 0;             // the cap in force (0 = none)
    uint64_t waits = 0;           // Acquire calls that found no free slot and had to wait
    uint64_t wait_timeouts = 0;   // of those, the ones that gave up after 30 s
  };
  Stats GetStats();

 private:
  friend class Lease;
  void Release(PooledConn* conn, bool broken);

  ConnConfig cfg_;
  int max_idle_;
  int max_open_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<PooledConn>> idle_;
  int open_ = 0;
  uint64_t waits_ = 0;
  uint64_t wait_timeouts_ = 0;
};

// A result row: values in select-list order, NULL as nullopt; column names shared by all rows.
struct Row {
  std::shared_ptr<const std::vector<std::string>> names;
  std::vector<std::optional<std::string>> values;

  // Value of the named column (first match, case-insensitive), "" when NULL or absent.
  std::string Text(std::string_view column) const;
  const std::optional<std::string>* Find(std::string_view column) const;
};

struct ExecResult {
  int64_t affected = 0;
  int64_t insert_id = 0;
};

// Runs a statement with bound parameters. Absent on error (logged once with the statement).
std::optional<ExecResult> Exec(Pool& pool, const std::string& sql, const std::vector<Value>& args);
std::optional<ExecResult> Exec(MYSQL* conn, const std::string& sql, const std::vector<Value>& args,
                               bool* broken = nullptr);

// Runs a statement on a leased connection (reusing its kept statements) for a caller that tells
// failures apart: nothing is logged, *error is the server's (or the client library's) error
// number, 0 on success. A connection-level failure marks the lease broken.
std::optional<ExecResult> ExecQuiet(Lease& lease, const std::string& sql, const std::vector<Value>& args,
                                     unsigned* error);
// True for the error numbers of a lost or refused connection.
bool IsConnectionErrorNumber(unsigned error);

// Runs a query and hands each row to on_row as it arrives (unbuffered); on_row returns false to
// stop early. False on error (logged once).
bool Query(Pool& pool, const std::string& sql, const std::vector<Value>& args,
           const std::function<bool(const Row&)>& on_row);
bool Query(MYSQL* conn, const std::string& sql, const std::vector<Value>& args,
           const std::function<bool(const Row&)>& on_row, bool* broken = nullptr);

// All rows at once; absent on error.
std::optional<std::vector<Row>> QueryAll(Pool& pool, const std::string& sql,
                                         const std::vector<Value>& args);
// First column of the first row as an integer; absent on error or when there is no row.
std::optional<int64_t> QueryInt(Pool& pool, const std::string& sql, const std::vector<Value>& args);

// Identifiers spliced into statement text (per-logger and per-task table names) must pass this:
// ASCII letters, digits and underscore, 1..64 characters.
bool CheckIdent(std::string_view ident);

}  // namespace db

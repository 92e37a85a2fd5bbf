#pragma once
// MariaDB/MySQL access: a bounded connection pool and prepared statements with every value bound.
// Results come back as text (NULL as absent), streamed row by row. The client library's own types
// stay behind db/driver.h.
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

// Opens a fresh connection and runs "SELECT 1" on it. False with the cause in *detail.
bool Ping(const ConnConfig& cfg, std::string* detail);

class Pool;
struct PooledConn;
class StmtCache;
struct ConnAccess;

}  // namespace db

struct st_mysql;  // the client library's connection, seen only inside db/

namespace db {

// A connection held for statements that must run on it (under a lock it holds, inside a
// transaction), with its broken flag: a statement that fails at the network level sets it, and
// the connection is then dropped instead of pooled. Does not own the connection; not copyable,
// so the flag has one home.
class Conn {
 public:
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // False when no connection is held (statements on it fail at once).
  explicit operator bool() const { return handle_ != nullptr; }
  bool broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }

 private:
  friend struct ConnAccess;
  st_mysql* handle_ = nullptr;
  bool broken_ = false;
};

// A leased connection; returns it to the pool when destroyed. Move-only.
class Lease {
 public:
  Lease() = default;
  Lease(Pool* pool, PooledConn* conn);
  Lease(Lease&& o) noexcept;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease();
  // The connection, for statements that must run on it (they do not reuse its kept statements).
  // A failure that marks it broken closes it instead of pooling it.
  Conn& conn() { return conn_; }
  // Statements prepared on this connection (reused by the pool-level Exec and Query).
  StmtCache* stmts() const;
  explicit operator bool() const { return pooled_ != nullptr; }
  // The connection failed at the network level: close it instead of pooling it.
  void MarkBroken() { conn_.MarkBroken(); }

 private:
  Pool* pool_ = nullptr;
  PooledConn* pooled_ = nullptr;
  Conn conn_;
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

// Where a statement runs: on a connection leased from the pool for that one statement (reusing
// the statements kept on it), or on a held connection, whose broken flag a connection-level
// failure sets. Taken by value; converts from either.
class Target {
 public:
  Target(Pool& pool) : pool_(&pool) {}  // NOLINT(google-explicit-constructor): either kind reads alike
  Target(Conn& conn) : conn_(&conn) {}  // NOLINT(google-explicit-constructor)
  Pool* pool() const { return pool_; }
  Conn* conn() const { return conn_; }

 private:
  Pool* pool_ = nullptr;
  Conn* conn_ = nullptr;
};

// Runs a statement with bound parameters. Absent on error (logged once with the statement).
std::optional<ExecResult> Exec(Target target, const std::string& sql, const std::vector<Value>& args);

// Runs a statement on a leased connection (reusing its kept statements) for a caller that tells
// failures apart: nothing is logged, *error is the server's (or the client library's) error
// number, 0 on success. A connection-level failure marks the lease broken.
std::optional<ExecResult> ExecQuiet(Lease& lease, const std::string& sql, const std::vector<Value>& args,
                                     unsigned* error);
// True for the error numbers of a lost or refused connection.
bool IsConnectionErrorNumber(unsigned error);

// Runs a query and hands each row to on_row as it arrives (unbuffered); on_row returns false to
// stop early. False on error (logged once).
bool Query(Target target, const std::string& sql, const std::vector<Value>& args,
           const std::function<bool(const Row&)>& on_row);

// All rows at once; absent on error.
std::optional<std::vector<Row>> QueryAll(Target target, const std::string& sql, const std::vector<Value>& args);
// First column of the first row as an integer; absent on error or when there is no row.
std::optional<int64_t> QueryInt(Target target, const std::string& sql, const std::vector<Value>& args);

// A transaction on a held connection: begun in the constructor (autocommit off) and kept by
// Commit(); destroyed without a commit, it is rolled back. Either way the connection leaves in
// autocommit mode, or is marked broken (a dropped connection rolls back on the server's side):
// a begin, commit, rollback or restore that fails marks it broken. The transaction's statements
// run on the same Conn.
//
//   db::Transaction tx(lock.conn());
//   if (!tx.ok()) ... tx.error() ...
//   db::Exec(lock.conn(), ...); ...
//   if (!tx.Commit()) ... tx.error() ...
class Transaction {
 public:
  explicit Transaction(Conn& conn);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Whether the transaction was begun; when not, error() says why.
  bool ok() const { return begun_; }
  // Makes the transaction's changes stand. False with the cause in error().
  bool Commit();
  // The client library's message of the last failed begin or commit.
  const std::string& error() const { return error_; }

 private:
  Conn& conn_;
  bool begun_ = false;
  bool committed_ = false;
  std::string error_;
};

// Identifiers spliced into statement text (per-logger and per-task table names) must pass this:
// ASCII letters, digits and underscore, 1..64 characters.
bool CheckIdent(std::string_view ident);

}  // namespace db

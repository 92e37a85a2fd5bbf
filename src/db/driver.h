#pragma once
// The MariaDB client library beneath db/mysql.h: opening connections, the statements kept on a
// pooled connection, and the library's handle behind a Conn or a Lease. For db/ itself, and for
// the tests, benchmarks and tools that talk to a server directly (setting up databases, a plain
// client as the peer of a measurement). The rest of the service sees db/mysql.h only.
#include <mysql.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/mysql.h"

namespace db {

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using MysqlPtr = std::unique_ptr<MYSQL, MysqlCloser>;

// Opens one connection (utf8mb4). Absent on failure, with the server's message in *error.
MysqlPtr Connect(const ConnConfig& cfg, std::string* error);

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

// The library's handle behind a Conn, and the binding of a Conn to a connection.
struct ConnAccess {
  static MYSQL* Handle(const Conn& c) { return c.handle_; }
  static void Attach(Conn& c, MYSQL* m) { c.handle_ = m; }
};

// The library's handle of a held or leased connection (null when there is none).
inline MYSQL* Handle(const Conn& c) { return ConnAccess::Handle(c); }
inline MYSQL* Handle(Lease& l) { return ConnAccess::Handle(l.conn()); }

}  // namespace db

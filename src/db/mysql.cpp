#include "db/driver.h"

#include <errmsg.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

#include "logs/println.h"
#include "util/lock_briefly.h"
#include "util/text.h"

namespace db {
namespace {

bool IsConnectionError(unsigned err) {
  return err == CR_SERVER_GONE_ERROR || err == CR_SERVER_LOST || err == CR_CONNECTION_ERROR ||
         err == CR_CONN_HOST_ERROR || err == CR_SERVER_LOST_EXTENDED || err == 1927 /* killed */;
}

}  // namespace

// The parameter binds of a statement and the storage behind them. Kept with a cached statement:
// when a run brings parameters of the same types whose values fit where the last ones were, only
// the values change and the binds stay as the library took them, so it neither binds again nor
// sends the parameter types to the server again.
struct ParamBinds {
  struct Slot {
    union {
      long long i;
      double d;
      MYSQL_TIME t;
    };
    unsigned long length;
  };
  // Longer texts are bound where the caller holds them instead of being copied.
  static constexpr size_t kCopiedText = 1024;
  std::vector<MYSQL_BIND> binds;
  std::vector<Slot> slots;
  std::vector<std::string> texts;
  bool bound = false;  // the library holds binds as they are now

  // Puts args' values in place; true when the binds changed and must be handed to the library.
  bool Refresh(const std::vector<Value>& args) {
    bool changed = !bound;
    if (binds.size() != args.size()) {
      binds.assign(args.size(), MYSQL_BIND{});
      slots.assign(args.size(), Slot{});
      texts.assign(args.size(), std::string());
      changed = true;
    }
    for (size_t i = 0; i < args.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      Slot& slot = slots[i];
      const Value& v = args[i];
      const auto set_type = [&](enum_field_types type, void* buffer, unsigned long* length = nullptr) {
        if (b.buffer_type == type && b.buffer == buffer && !changed) return;
        std::memset(&b, 0, sizeof b);
        b.buffer_type = type;
        b.buffer = buffer;
        b.length = length;
        changed = true;
      };
      if (std::holds_alternative<std::monostate>(v)) {
        set_type(MYSQL_TYPE_NULL, nullptr);
      } else if (const auto* n = std::get_if<int64_t>(&v)) {
        slot.i = *n;
        set_type(MYSQL_TYPE_LONGLONG, &slot.i);
      } else if (const auto* d = std::get_if<double>(&v)) {
        slot.d = *d;
        set_type(MYSQL_TYPE_DOUBLE, &slot.d);
      } else if (const auto* s = std::get_if<std::string>(&v)) {
        void* at;
        if (s->size() <= kCopiedText) {
          texts[i].assign(*s);
          at = texts[i].data();
        } else {
          at = const_cast<char*>(s->data());
        }
        slot.length = s->size();
        set_type(MYSQL_TYPE_STRING, at, &slot.length);
        b.buffer_length = s->size();
      } else if (const auto* t = std::get_if<util::Time>(&v)) {
        if (!t->set) {
          set_type(MYSQL_TYPE_NULL, nullptr);
          continue;
        }
        const util::LocalParts p = util::ToLocal(t->UnixSeconds());
        MYSQL_TIME& mt = slot.t;
        std::memset(&mt, 0, sizeof mt);
        mt.year = p.year;
        mt.month = p.month;
        mt.day = p.day;
        mt.hour = p.hour;
        mt.minute = p.minute;
        mt.second = p.second;
        mt.time_type = MYSQL_TIMESTAMP_DATETIME;
        set_type(MYSQL_TYPE_DATETIME, &mt);
      }
    }
    return changed;
  }
};

// How a statement is bound: its parameter binds and, after its first run, its result columns, each
// read into a buffer of kInitial bytes (longer texts are fetched again at their length). Kept with
// a cached statement, so that a statement run again reuses all of it.
struct ResultBinding {
  static constexpr unsigned long kInitial = 64;
  static_assert(sizeof(MYSQL_TIME) <= kInitial);
  ParamBinds params;
  std::shared_ptr<const std::vector<std::string>> names;
  std::vector<MYSQL_BIND> binds;
  std::vector<char> storage;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;
  std::vector<my_bool> errors;
  // Integer and DATETIME columns are fetched typed and written out here (the same text the
  // library's printf would give); other columns come as text. Checked against the statement's
  // columns on every run, since a kept statement follows its tables when they change.
  enum Kind : char { kText, kSigned, kUnsigned, kDateTime };
  std::vector<Kind> kinds;

  static Kind KindOf(const MYSQL_FIELD& f) {
    switch (f.type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_LONGLONG:
        if (f.flags & ZEROFILL_FLAG) return kText;  // as text, with its padding
        return (f.flags & UNSIGNED_FLAG) ? kUnsigned : kSigned;
      case MYSQL_TYPE_DATETIME:
        return f.decimals == 0 ? kDateTime : kText;  // "yyyy-mm-dd hh:mm:ss"
      default: return kText;
    }
  }
  // Whether the columns the statement returns now still match the binds.
  bool Matches(const MYSQL_FIELD* fields, unsigned count) const {
    if (count != kinds.size()) return false;
    for (unsigned i = 0; i < count; ++i)
      if (KindOf(fields[i]) != kinds[i]) return false;
    return true;
  }

  // meta null: the statement returns no result set.
  void SetResult(MYSQL_RES* meta) {
    if (!meta) {
      names.reset();
      binds.clear();
      kinds.clear();
      return;
    }
    const unsigned ncols = mysql_num_fields(meta);
    auto column_names = std::make_shared<std::vector<std::string>>();
    column_names->reserve(ncols);
    const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    for (unsigned i = 0; i < ncols; ++i) column_names->emplace_back(fields[i].name);
    names = std::move(column_names);
    binds.resize(ncols);
    storage.resize(ncols * kInitial);
    lengths.resize(ncols);
    nulls.resize(ncols);
    errors.resize(ncols);
    kinds.resize(ncols);
    for (unsigned i = 0; i < ncols; ++i) {
      std::memset(&binds[i], 0, sizeof binds[i]);
      kinds[i] = KindOf(fields[i]);
      binds[i].buffer_type = kinds[i] == kText       ? MYSQL_TYPE_STRING
                             : kinds[i] == kDateTime ? MYSQL_TYPE_DATETIME
                                                     : MYSQL_TYPE_LONGLONG;
      binds[i].is_unsigned = kinds[i] == kUnsigned;
      binds[i].buffer = buffer(i);
      binds[i].buffer_length = kInitial;
      binds[i].length = &lengths[i];
      binds[i].is_null = &nulls[i];
      binds[i].error = &errors[i];
    }
  }
  char* buffer(unsigned i) { return storage.data() + static_cast<size_t>(i) * kInitial; }
};

namespace {

void LogStmtError(const char* what, const std::string& sql, const char* err) {
  logs::Println(what, sql, err);
}

// A statement ready to be read: owned (closed when done) or borrowed from its connection's cache
// (left there, results freed, for the next call with the same text).
class Stmt {
 public:
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { Reset(); }

  MYSQL_STMT* get() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }
  // The statement's state is in doubt after an error: let it go now and never reuse it.
  void Discard() {
    discard_ = true;
    Reset();
  }

  void Own(MYSQL_STMT* stmt) {
    Reset();
    stmt_ = stmt;
    binding_ = &own_binding_;
  }
  void Borrow(MYSQL_STMT* stmt, StmtCache* cache, const std::string* sql, std::unique_ptr<ResultBinding>* binding) {
    Reset();
    stmt_ = stmt;
    cache_ = cache;
    sql_ = sql;
    binding_ = binding;
  }
  // Where the statement's result binding is kept: with the cached statement, or with this handle.
  std::unique_ptr<ResultBinding>& binding() { return *binding_; }
  void Reset() {
    if (stmt_) {
      if (!cache_) {
        mysql_stmt_close(stmt_);
      } else if (discard_) {
        cache_->Drop(*sql_);
      } else {
        mysql_stmt_free_result(stmt_);
      }
    }
    stmt_ = nullptr;
    cache_ = nullptr;
    sql_ = nullptr;
    discard_ = false;
    binding_ = &own_binding_;
    own_binding_.reset();
  }

 private:
  std::unique_ptr<ResultBinding> own_binding_;
  std::unique_ptr<ResultBinding>* binding_ = &own_binding_;
  MYSQL_STMT* stmt_ = nullptr;
  StmtCache* cache_ = nullptr;
  const std::string* sql_ = nullptr;
  bool discard_ = false;
};

constexpr unsigned kErUnknownStmtHandler = 1243;    // the server no longer knows the statement
constexpr unsigned kErMaxPreparedStmtCount = 1461;  // the server's limit of open statements
constexpr unsigned kErNeedReprepare = 1615;         // a table it reads changed under it

// Whether a statement may be kept for reuse. A kept statement follows its tables when they change
// (the server prepares it again by itself), but the client keeps the column names it first had:
// a "*" select list, whose names come from the table, is prepared afresh each time. COUNT(*) is
// fine.
bool Cacheable(const std::string& sql) {
  for (size_t pos = sql.find('*'); pos != std::string::npos; pos = sql.find('*', pos + 1)) {
    size_t before = pos;
    while (before > 0 && (sql[before - 1] == ' ' || sql[before - 1] == '\t')) --before;
    if (before == 0 || sql[before - 1] != '(') return false;
  }
  return true;
}

// Prepares sql on conn (through cache when there is one), ready to be bound.
// With error set, failures are not logged: the server's error number goes there for the caller.
bool Prepare(MYSQL* conn, StmtCache* cache, const std::string& sql, Stmt& out, bool* broken,
             unsigned* error = nullptr) {
  if (cache) {
    std::unique_ptr<ResultBinding>* binding = nullptr;
    if (MYSQL_STMT* cached = cache->Find(sql, &binding)) {
      out.Borrow(cached, cache, &sql, binding);
      return true;
    }
    if (!Cacheable(sql)) cache = nullptr;  // never kept, so never found: checked on a miss only
  }
  for (int attempt = 0;; ++attempt) {
    MYSQL_STMT* stmt = mysql_stmt_init(conn);
    if (!stmt) {
      LogStmtError("mysql_stmt_init:", sql, mysql_error(conn));
      if (broken) *broken = true;
      return false;
    }
    if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) == 0) {
      if (cache) {
        out.Borrow(stmt, cache, &sql, cache->Put(sql, stmt));
      } else {
        out.Own(stmt);
      }
      return true;
    }
    const unsigned err = mysql_stmt_errno(stmt);
    if (err == kErMaxPreparedStmtCount && attempt == 0 && cache && cache->size() > 0) {
      // Give the server back what this connection holds and try once more.
      mysql_stmt_close(stmt);
      cache->Clear();
      continue;
    }
    if (error) *error = err;
    else LogStmtError("prepare:", sql, mysql_stmt_error(stmt));
    if (broken && IsConnectionError(err)) *broken = true;
    mysql_stmt_close(stmt);
    return false;
  }
}

// Prepares (or reuses) and executes; false on failure (logged).
bool PrepareExecute(MYSQL* conn, StmtCache* cache, const std::string& sql,
                    const std::vector<Value>& args, Stmt& stmt, bool* broken, unsigned* error = nullptr) {
  for (int attempt = 0;; ++attempt) {
    if (!Prepare(conn, cache, sql, stmt, broken, error)) return false;
    if (mysql_stmt_param_count(stmt.get()) != args.size()) {
      LogStmtError("bind count mismatch:", sql, "");
      stmt.Discard();
      return false;
    }
    std::unique_ptr<ResultBinding>& rb = stmt.binding();
    if (!rb) rb = std::make_unique<ResultBinding>();
    ParamBinds& params = rb->params;
    if (params.Refresh(args) && !args.empty() && mysql_stmt_bind_param(stmt.get(), params.binds.data()) != 0) {
      LogStmtError("bind:", sql, mysql_stmt_error(stmt.get()));
      stmt.Discard();
      return false;
    }
    params.bound = true;
    if (mysql_stmt_execute(stmt.get()) == 0) return true;
    const unsigned err = mysql_stmt_errno(stmt.get());
    const bool stale = err == kErUnknownStmtHandler || err == kErNeedReprepare;
    if (stale && cache && attempt == 0) {
      // A reused statement the server cannot run as prepared: prepare it afresh, once.
      stmt.Discard();
      continue;
    }
    if (error) *error = err;
    else LogStmtError("execute:", sql, mysql_stmt_error(stmt.get()));
    if (broken && IsConnectionError(err)) *broken = true;
    stmt.Discard();
    return false;
  }
}

}  // namespace

void SplitHostPort(const std::string& addr, std::string& host, unsigned& port) {
  const auto colon = addr.rfind(':');
  port = 3306;
  if (colon == std::string::npos) {
    host = addr;
    return;
  }
  host = addr.substr(0, colon);
  unsigned p = 0;
  const char* b = addr.data() + colon + 1;
  const char* e = addr.data() + addr.size();
  if (std::from_chars(b, e, p).ec == std::errc() && p > 0) port = p;
}

MysqlPtr Connect(const ConnConfig& cfg, std::string* error) {
  MysqlPtr m(mysql_init(nullptr));
  if (!m) {
    if (error) *error = "out of memory";
    return nullptr;
  }
  mysql_options(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &cfg.connect_timeout_s);
  mysql_options(m.get(), MYSQL_OPT_READ_TIMEOUT, &cfg.read_timeout_s);
  mysql_options(m.get(), MYSQL_OPT_WRITE_TIMEOUT, &cfg.read_timeout_s);
  const std::string host = cfg.host.empty() ? "127.0.0.1" : cfg.host;
  if (!mysql_real_connect(m.get(), host.c_str(), cfg.user.c_str(), cfg.password.c_str(),
                          cfg.database.empty() ? nullptr : cfg.database.c_str(), cfg.port, nullptr,
                          0)) {
    if (error) *error = mysql_error(m.get());
    return nullptr;
  }
  return m;
}

MYSQL_STMT* StmtCache::Find(const std::string& sql, std::unique_ptr<ResultBinding>** binding) {
  for (Entry& e : entries_) {
    if (e.sql == sql) {
      e.used = ++tick_;
      if (binding) *binding = &e.binding;
      return e.stmt;
    }
  }
  return nullptr;
}

StmtCache::StmtCache() = default;
StmtCache::~StmtCache() { Clear(); }

std::unique_ptr<ResultBinding>* StmtCache::Put(const std::string& sql, MYSQL_STMT* stmt) {
  if (entries_.size() >= kMaxStatements) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const Entry& a, const Entry& b) { return a.used < b.used; });
    mysql_stmt_close(oldest->stmt);
    entries_.erase(oldest);
  }
  entries_.push_back(Entry{sql, stmt, ++tick_, nullptr});
  return &entries_.back().binding;
}

void StmtCache::Drop(const std::string& sql) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->sql == sql) {
      mysql_stmt_close(it->stmt);
      entries_.erase(it);
      return;
    }
  }
}

void StmtCache::Clear() {
  for (Entry& e : entries_) mysql_stmt_close(e.stmt);
  entries_.clear();
}

PooledConn::~PooledConn() {
  stmts.Clear();  // statements first: they belong to the connection
  mysql_close(mysql);
}

Lease::Lease(Pool* pool, PooledConn* conn) : pool_(pool), pooled_(conn) {
  if (conn) ConnAccess::Attach(conn_, conn->mysql);
}

Lease::Lease(Lease&& o) noexcept : pool_(o.pool_), pooled_(o.pooled_) {
  ConnAccess::Attach(conn_, ConnAccess::Handle(o.conn_));
  if (o.conn_.broken()) conn_.MarkBroken();
  ConnAccess::Attach(o.conn_, nullptr);
  o.pooled_ = nullptr;
}

Lease::~Lease() {
  if (pool_ && pooled_) pool_->Release(pooled_, conn_.broken());
}

StmtCache* Lease::stmts() const { return pooled_ ? &pooled_->stmts : nullptr; }

Pool::Pool(ConnConfig cfg, int max_idle, int max_open)
    : cfg_(std::move(cfg)), max_idle_(std::max(0, max_idle)), max_open_(std::max(0, max_open)) {}

Pool::~Pool() = default;

bool Pool::Open(std::string* error) {
  MysqlPtr probe = Connect(cfg_, error);
  if (!probe) return false;
  // Stay below the server's own limit, leaving room for other clients (the collector, tools).
  int64_t server_max = 0;
  if (mysql_query(probe.get(), "SELECT @@max_connections") == 0) {
    if (MYSQL_RES* res = mysql_store_result(probe.get())) {
      if (MYSQL_ROW row = mysql_fetch_row(res); row && row[0]) server_max = std::atoll(row[0]);
      mysql_free_result(res);
    }
  }
  std::lock_guard lock(mu_);
  if (server_max > 0) {
    const int cap = static_cast<int>(std::max<int64_t>(1, server_max - std::min<int64_t>(10, server_max / 4)));
    if (max_open_ == 0 || max_open_ > cap) max_open_ = cap;
  }
  if (max_idle_ > 0) {
    idle_.push_back(std::make_unique<PooledConn>(probe.release()));
    ++open_;
  }
  return true;
}

namespace {

// An idle connection has nothing to read: anything there (the server's farewell packet, the end of
// the stream, an error) means the server has closed it, as on a restart or a kill.
constexpr std::chrono::milliseconds kIdleCheckAfter{100};

bool StillOpen(MYSQL* mysql) {
  pollfd p{};
  p.fd = static_cast<int>(mysql_get_socket(mysql));
  p.events = POLLIN | POLLRDHUP;
  return p.fd >= 0 && ::poll(&p, 1, 0) == 0;
}

}  // namespace

Lease Pool::Acquire() {
  // Idle connections the server has closed meanwhile are dropped here rather than failing the
  // caller's statement; they are closed outside the lock. Only those idle for a while are looked
  // at: a server's restart takes longer than that, and under load every connection is back in
  // use within milliseconds, where the check would cost a system call each time.
  const auto now = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_, std::defer_lock);
  util::LockBriefly(lock);
  for (;;) {
    std::vector<std::unique_ptr<PooledConn>> closed;
    while (!idle_.empty() && now - idle_.back()->released > kIdleCheckAfter &&
           !StillOpen(idle_.back()->mysql)) {
      closed.push_back(std::move(idle_.back()));
      idle_.pop_back();
      --open_;
    }
    if (closed.empty()) break;
    cv_.notify_all();  // room for new connections
    lock.unlock();
    closed.clear();
    lock.lock();  // the idle list may have changed meanwhile: look again
  }
  const auto deadline = now + std::chrono::seconds(30);
  if (idle_.empty() && max_open_ > 0 && open_ >= max_open_) ++waits_;
  while (idle_.empty() && max_open_ > 0 && open_ >= max_open_) {
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= max_open_) {
      ++wait_timeouts_;
      logs::Println("mysql pool: no free connection after 30s");
      return {};
    }
  }
  if (!idle_.empty()) {
    PooledConn* c = idle_.back().release();
    idle_.pop_back();
    return Lease(this, c);
  }
  ++open_;
  lock.unlock();
  std::string err;
  MysqlPtr conn = Connect(cfg_, &err);
  if (!conn) {
    logs::Println("mysql connect:", err);
    std::lock_guard relock(mu_);
    --open_;
    cv_.notify_one();
    return {};
  }
  return Lease(this, new PooledConn(conn.release()));
}

Pool::Stats Pool::GetStats() {
  std::lock_guard lock(mu_);
  Stats s;
  s.idle = static_cast<int>(idle_.size());
  s.leased = open_ - s.idle;
  s.max_open = max_open_;
  s.waits = waits_;
  s.wait_timeouts = wait_timeouts_;
  return s;
}

void Pool::Release(PooledConn* conn, bool broken) {
  std::unique_ptr<PooledConn> owned(conn);
  const auto now = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_, std::defer_lock);
  util::LockBriefly(lock);
  if (!broken && static_cast<int>(idle_.size()) < max_idle_) {
    owned->released = now;
    idle_.push_back(std::move(owned));
  } else {
    --open_;
  }
  cv_.notify_one();
  lock.unlock();
  owned.reset();  // a connection not kept is closed outside the lock
}

std::string Row::Text(std::string_view column) const {
  const auto* v = Find(column);
  return (v && *v) ? **v : std::string();
}

const std::optional<std::string>* Row::Find(std::string_view column) const {
  if (!names) return nullptr;
  for (size_t i = 0; i < names->size() && i < values.size(); ++i) {
    const std::string& n = (*names)[i];
    if (util::AsciiIEquals(n, column)) return &values[i];
  }
  return nullptr;
}

namespace {

std::optional<ExecResult> ExecOn(MYSQL* conn, StmtCache* cache, const std::string& sql,
                                 const std::vector<Value>& args, bool* broken, unsigned* error = nullptr) {
  Stmt stmt;
  if (!PrepareExecute(conn, cache, sql, args, stmt, broken, error)) return std::nullopt;
  ExecResult r;
  r.affected = static_cast<int64_t>(mysql_stmt_affected_rows(stmt.get()));
  r.insert_id = static_cast<int64_t>(mysql_stmt_insert_id(stmt.get()));
  // A statement that returns rows (rare for Exec) must be drained before the handle is reused.
  if (mysql_stmt_field_count(stmt.get()) > 0) mysql_stmt_store_result(stmt.get());
  return r;
}

// Sets the result binding up on the first run, and afresh when the tables under a kept statement
// have changed its columns' kinds (a statement without columns needs nothing).
inline void EnsureResultBinding(Stmt& stmt, ResultBinding& rb) {
  if (rb.Matches(stmt.get()->fields, mysql_stmt_field_count(stmt.get()))) return;
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt.get());
  rb.SetResult(meta);
  if (meta) mysql_free_result(meta);
}

inline void StoreDateTime(ResultBinding& rb, unsigned i, std::string& value) {
  MYSQL_TIME t;
  std::memcpy(&t, rb.buffer(i), sizeof t);
  value.clear();
  util::AppendDateTime(value, static_cast<int>(t.year % 10000), static_cast<int>(t.month % 100),
                       static_cast<int>(t.day % 100), ' ', static_cast<int>(t.hour % 100),
                       static_cast<int>(t.minute % 100), static_cast<int>(t.second % 100));
}

inline void StoreInteger(ResultBinding& rb, unsigned i, std::string& value) {
  char digits[24];
  std::to_chars_result end;
  if (rb.kinds[i] == ResultBinding::kSigned) {
    int64_t v;
    std::memcpy(&v, rb.buffer(i), sizeof v);
    end = std::to_chars(digits, digits + sizeof digits, v);
  } else {
    uint64_t v;
    std::memcpy(&v, rb.buffer(i), sizeof v);
    end = std::to_chars(digits, digits + sizeof digits, v);
  }
  value.assign(digits, static_cast<size_t>(end.ptr - digits));
}

inline void StoreText(Stmt& stmt, ResultBinding& rb, unsigned i, std::string& value) {
  const unsigned long length = rb.lengths[i];
  if (length <= rb.binds[i].buffer_length) {
    value.assign(rb.buffer(i), length);
    return;
  }
  // Longer than the buffer: fetch this column again into a buffer of its real size.
  value.assign(length, '\0');
  MYSQL_BIND b;
  std::memset(&b, 0, sizeof b);
  unsigned long len = 0;
  b.buffer_type = MYSQL_TYPE_STRING;
  b.buffer = value.data();
  b.buffer_length = length;
  b.length = &len;
  mysql_stmt_fetch_column(stmt.get(), &b, i, 0);
  value.resize(std::min<unsigned long>(len, length));
}

// Copies the fetched row's columns into row.values as text (NULL as no value).
inline void StoreRow(Stmt& stmt, ResultBinding& rb, Row& row) {
  const unsigned ncols = static_cast<unsigned>(rb.binds.size());
  for (unsigned i = 0; i < ncols; ++i) {
    std::optional<std::string>& value = row.values[i];
    if (rb.nulls[i]) {
      value.reset();
      continue;
    }
    if (!value) value.emplace();
    if (rb.kinds[i] == ResultBinding::kDateTime) {
      StoreDateTime(rb, i, *value);
    } else if (rb.kinds[i] != ResultBinding::kText) {
      StoreInteger(rb, i, *value);
    } else {
      StoreText(stmt, rb, i, *value);
    }
  }
}

bool QueryOn(MYSQL* conn, StmtCache* cache, const std::string& sql, const std::vector<Value>& args,
             const std::function<bool(const Row&)>& on_row, bool* broken) {
  Stmt stmt;
  if (!PrepareExecute(conn, cache, sql, args, stmt, broken)) return false;
  std::unique_ptr<ResultBinding>& rb = stmt.binding();
  EnsureResultBinding(stmt, *rb);
  const unsigned ncols = static_cast<unsigned>(rb->binds.size());
  if (ncols == 0) return true;  // no result set
  if (mysql_stmt_bind_result(stmt.get(), rb->binds.data()) != 0) {
    LogStmtError("bind result:", sql, mysql_stmt_error(stmt.get()));
    stmt.Discard();
    return false;
  }
  Row row;
  row.names = rb->names;
  row.values.resize(ncols);
  while (true) {
    const int rc = mysql_stmt_fetch(stmt.get());
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) {
      LogStmtError("fetch:", sql, mysql_stmt_error(stmt.get()));
      // The rest of the result is still on the wire or lost with the connection, and a connection
      // reset mid-result may leave no error code at all: the connection is not used again.
      if (broken) *broken = true;
      stmt.Discard();
      return false;
    }
    StoreRow(stmt, *rb, row);
    if (!on_row(row)) break;  // the rest of the result is dropped with the statement's result
  }
  return true;
}

}  // namespace

std::optional<ExecResult> ExecQuiet(Lease& lease, const std::string& sql, const std::vector<Value>& args,
                                     unsigned* error) {
  *error = 0;
  if (!lease) {
    *error = CR_CONNECTION_ERROR;
    return std::nullopt;
  }
  bool broken = false;
  auto r = ExecOn(Handle(lease), lease.stmts(), sql, args, &broken, error);
  if (broken) lease.MarkBroken();
  return r;
}

bool IsConnectionErrorNumber(unsigned error) { return IsConnectionError(error); }

std::optional<ExecResult> Exec(Target target, const std::string& sql, const std::vector<Value>& args) {
  if (Conn* conn = target.conn()) {
    if (!*conn) return std::nullopt;
    bool broken = false;
    auto r = ExecOn(Handle(*conn), nullptr, sql, args, &broken);
    if (broken) conn->MarkBroken();
    return r;
  }
  Lease lease = target.pool()->Acquire();
  if (!lease) return std::nullopt;
  bool broken = false;
  auto r = ExecOn(Handle(lease), lease.stmts(), sql, args, &broken);
  if (broken) lease.MarkBroken();
  return r;
}

bool Query(Target target, const std::string& sql, const std::vector<Value>& args,
           const std::function<bool(const Row&)>& on_row) {
  if (Conn* conn = target.conn()) {
    if (!*conn) return false;
    bool broken = false;
    const bool ok = QueryOn(Handle(*conn), nullptr, sql, args, on_row, &broken);
    if (broken) conn->MarkBroken();
    return ok;
  }
  Lease lease = target.pool()->Acquire();
  if (!lease) return false;
  bool broken = false;
  const bool ok = QueryOn(Handle(lease), lease.stmts(), sql, args, on_row, &broken);
  if (broken) lease.MarkBroken();
  return ok;
}

std::optional<std::vector<Row>> QueryAll(Target target, const std::string& sql, const std::vector<Value>& args) {
  std::vector<Row> rows;
  if (!Query(target, sql, args, [&](const Row& r) {
        rows.push_back(r);
        return true;
      }))
    return std::nullopt;
  return rows;
}

std::optional<int64_t> QueryInt(Target target, const std::string& sql, const std::vector<Value>& args) {
  std::optional<int64_t> out;
  const bool ok = Query(target, sql, args, [&](const Row& r) {
    if (!r.values.empty() && r.values[0]) {
      int64_t v = 0;
      const std::string& s = *r.values[0];
      if (std::from_chars(s.data(), s.data() + s.size(), v).ec == std::errc()) out = v;
    }
    return false;
  });
  if (!ok) return std::nullopt;
  return out;
}

Transaction::Transaction(Conn& conn) : conn_(conn) {
  MYSQL* m = Handle(conn_);
  if (!m) {
    error_ = "no connection";
    return;
  }
  if (mysql_autocommit(m, 0) != 0) {
    error_ = mysql_error(m);
    conn_.MarkBroken();
    return;
  }
  begun_ = true;
}

bool Transaction::Commit() {
  MYSQL* m = Handle(conn_);
  if (!begun_ || committed_ || !m) return committed_;
  if (mysql_commit(m) != 0) {
    error_ = mysql_error(m);
    conn_.MarkBroken();  // the outcome is in doubt: never reuse the connection
    return false;
  }
  committed_ = true;
  return true;
}

Transaction::~Transaction() {
  MYSQL* m = Handle(conn_);
  if (!begun_ || !m || conn_.broken()) return;
  // Rolled back before autocommit is turned on again, which would commit what is pending.
  if (!committed_ && mysql_rollback(m) != 0) {
    conn_.MarkBroken();
    return;
  }
  if (mysql_autocommit(m, 1) != 0) conn_.MarkBroken();
}

bool Ping(const ConnConfig& cfg, std::string* detail) {
  MysqlPtr conn = Connect(cfg, detail);
  if (!conn) return false;
  if (mysql_query(conn.get(), "SELECT 1") != 0) {
    *detail = mysql_error(conn.get());
    return false;
  }
  if (MYSQL_RES* res = mysql_store_result(conn.get())) mysql_free_result(res);
  return true;
}

bool CheckIdent(std::string_view ident) {
  if (ident.empty() || ident.size() > 64) return false;
  return std::all_of(ident.begin(), ident.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace db

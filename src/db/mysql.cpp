#include "db/mysql.h"

#include <errmsg.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

#include "logs/println.h"

namespace db {
namespace {

bool IsConnectionError(unsigned err) {
  return err == CR_SERVER_GONE_ERROR || err == CR_SERVER_LOST || err == CR_CONNECTION_ERROR ||
         err == CR_CONN_HOST_ERROR || err == CR_SERVER_LOST_EXTENDED || err == 1927 /* killed */;
}

struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;

// Storage behind the parameter binds of one statement execution.
struct ParamBinds {
  std::vector<MYSQL_BIND> binds;
  std::vector<long long> ints;
  std::vector<double> doubles;
  std::vector<MYSQL_TIME> times;
  std::vector<unsigned long> lengths;

  explicit ParamBinds(const std::vector<Value>& args)
      : binds(args.size()), ints(args.size()), doubles(args.size()), times(args.size()),
        lengths(args.size()) {
    for (size_t i = 0; i < args.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      const Value& v = args[i];
      if (std::holds_alternative<std::monostate>(v)) {
        b.buffer_type = MYSQL_TYPE_NULL;
      } else if (const auto* n = std::get_if<int64_t>(&v)) {
        ints[i] = *n;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
      } else if (const auto* d = std::get_if<double>(&v)) {
        doubles[i] = *d;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &doubles[i];
      } else if (const auto* s = std::get_if<std::string>(&v)) {
        lengths[i] = s->size();
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(s->data());
        b.buffer_length = s->size();
        b.length = &lengths[i];
      } else if (const auto* t = std::get_if<util::Time>(&v)) {
        if (!t->set) {
          b.buffer_type = MYSQL_TYPE_NULL;
          continue;
        }
        const util::LocalParts p = util::ToLocal(t->UnixSeconds());
        MYSQL_TIME& mt = times[i];
        std::memset(&mt, 0, sizeof mt);
        mt.year = p.year;
        mt.month = p.month;
        mt.day = p.day;
        mt.hour = p.hour;
        mt.minute = p.minute;
        mt.second = p.second;
        mt.time_type = MYSQL_TIMESTAMP_DATETIME;
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &mt;
      }
    }
  }
};

void LogStmtError(const char* what, const std::string& sql, const char* err) {
  logs::Println(what, sql, err);
}

// Prepares and executes; null on failure (logged).
StmtPtr PrepareExecute(MYSQL* conn, const std::string& sql, const std::vector<Value>& args,
                       bool* broken) {
  StmtPtr stmt(mysql_stmt_init(conn));
  if (!stmt) {
    LogStmtError("mysql_stmt_init:", sql, mysql_error(conn));
    if (broken) *broken = true;
    return nullptr;
  }
  if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) {
    LogStmtError("prepare:", sql, mysql_stmt_error(stmt.get()));
    if (broken && IsConnectionError(mysql_stmt_errno(stmt.get()))) *broken = true;
    return nullptr;
  }
  if (mysql_stmt_param_count(stmt.get()) != args.size()) {
    LogStmtError("bind count mismatch:", sql, "");
    return nullptr;
  }
  ParamBinds params(args);
  if (!args.empty() && mysql_stmt_bind_param(stmt.get(), params.binds.data()) != 0) {
    LogStmtError("bind:", sql, mysql_stmt_error(stmt.get()));
    return nullptr;
  }
  if (mysql_stmt_execute(stmt.get()) != 0) {
    LogStmtError("execute:", sql, mysql_stmt_error(stmt.get()));
    if (broken && IsConnectionError(mysql_stmt_errno(stmt.get()))) *broken = true;
    return nullptr;
  }
  return stmt;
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

Lease::~Lease() {
  if (pool_ && conn_) pool_->Release(conn_, broken_);
}

Pool::Pool(ConnConfig cfg, int max_idle, int max_open)
    : cfg_(std::move(cfg)), max_idle_(std::max(0, max_idle)), max_open_(std::max(0, max_open)) {}

Pool::~Pool() {
  for (MYSQL* c : idle_) mysql_close(c);
}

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
    idle_.push_back(probe.release());
    ++open_;
  }
  return true;
}

Lease Pool::Acquire() {
  std::unique_lock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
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
    MYSQL* c = idle_.back();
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
  return Lease(this, conn.release());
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

void Pool::Release(MYSQL* conn, bool broken) {
  std::lock_guard lock(mu_);
  if (!broken && static_cast<int>(idle_.size()) < max_idle_) {
    idle_.push_back(conn);
  } else {
    mysql_close(conn);
    --open_;
  }
  cv_.notify_one();
}

std::string Row::Text(std::string_view column) const {
  const auto* v = Find(column);
  return (v && *v) ? **v : std::string();
}

const std::optional<std::string>* Row::Find(std::string_view column) const {
  if (!names) return nullptr;
  for (size_t i = 0; i < names->size() && i < values.size(); ++i) {
    const std::string& n = (*names)[i];
    if (n.size() == column.size() &&
        std::equal(n.begin(), n.end(), column.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return &values[i];
  }
  return nullptr;
}

std::optional<ExecResult> Exec(MYSQL* conn, const std::string& sql, const std::vector<Value>& args,
                               bool* broken) {
  StmtPtr stmt = PrepareExecute(conn, sql, args, broken);
  if (!stmt) return std::nullopt;
  ExecResult r;
  r.affected = static_cast<int64_t>(mysql_stmt_affected_rows(stmt.get()));
  r.insert_id = static_cast<int64_t>(mysql_stmt_insert_id(stmt.get()));
  // A statement that returns rows (rare for Exec) must be drained before the handle is reused.
  if (mysql_stmt_field_count(stmt.get()) > 0) mysql_stmt_store_result(stmt.get());
  return r;
}

std::optional<ExecResult> Exec(Pool& pool, const std::string& sql, const std::vector<Value>& args) {
  Lease lease = pool.Acquire();
  if (!lease) return std::nullopt;
  bool broken = false;
  auto r = Exec(lease.get(), sql, args, &broken);
  if (broken) lease.MarkBroken();
  return r;
}

bool Query(MYSQL* conn, const std::string& sql, const std::vector<Value>& args,
           const std::function<bool(const Row&)>& on_row, bool* broken) {
  StmtPtr stmt = PrepareExecute(conn, sql, args, broken);
  if (!stmt) return false;
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt.get());
  if (!meta) return true;  // no result set
  const unsigned ncols = mysql_num_fields(meta);
  auto names = std::make_shared<std::vector<std::string>>();
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  for (unsigned i = 0; i < ncols; ++i) names->emplace_back(fields[i].name);
  mysql_free_result(meta);

  constexpr size_t kInitial = 64;
  std::vector<MYSQL_BIND> binds(ncols);
  std::vector<std::string> buffers(ncols, std::string(kInitial, '\0'));
  std::vector<unsigned long> lengths(ncols);
  std::vector<my_bool> nulls(ncols);
  std::vector<my_bool> errors(ncols);
  for (unsigned i = 0; i < ncols; ++i) {
    std::memset(&binds[i], 0, sizeof binds[i]);
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = buffers[i].data();
    binds[i].buffer_length = kInitial;
    binds[i].length = &lengths[i];
    binds[i].is_null = &nulls[i];
    binds[i].error = &errors[i];
  }
  if (mysql_stmt_bind_result(stmt.get(), binds.data()) != 0) {
    LogStmtError("bind result:", sql, mysql_stmt_error(stmt.get()));
    return false;
  }
  Row row;
  row.names = names;
  row.values.resize(ncols);
  bool stopped = false;
  while (true) {
    const int rc = mysql_stmt_fetch(stmt.get());
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) {
      LogStmtError("fetch:", sql, mysql_stmt_error(stmt.get()));
      if (broken && IsConnectionError(mysql_stmt_errno(stmt.get()))) *broken = true;
      return false;
    }
    for (unsigned i = 0; i < ncols; ++i) {
      if (nulls[i]) {
        row.values[i].reset();
        continue;
      }
      if (lengths[i] > binds[i].buffer_length) {
        // Longer than the buffer: fetch this column again into a buffer of its real size.
        std::string full(lengths[i], '\0');
        MYSQL_BIND b;
        std::memset(&b, 0, sizeof b);
        unsigned long len = 0;
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = full.data();
        b.buffer_length = full.size();
        b.length = &len;
        mysql_stmt_fetch_column(stmt.get(), &b, i, 0);
        full.resize(std::min<unsigned long>(len, full.size()));
        row.values[i] = std::move(full);
      } else {
        row.values[i] = std::string(buffers[i].data(), lengths[i]);
      }
    }
    if (!stopped && !on_row(row)) stopped = true;
    if (stopped) break;
  }
  if (stopped) mysql_stmt_free_result(stmt.get());
  return true;
}

bool Query(Pool& pool, const std::string& sql, const std::vector<Value>& args,
           const std::function<bool(const Row&)>& on_row) {
  Lease lease = pool.Acquire();
  if (!lease) return false;
  bool broken = false;
  const bool ok = Query(lease.get(), sql, args, on_row, &broken);
  if (broken) lease.MarkBroken();
  return ok;
}

std::optional<std::vector<Row>> QueryAll(Pool& pool, const std::string& sql,
                                         const std::vector<Value>& args) {
  std::vector<Row> rows;
  if (!Query(pool, sql, args, [&](const Row& r) {
        rows.push_back(r);
        return true;
      }))
    return std::nullopt;
  return rows;
}

std::optional<int64_t> QueryInt(Pool& pool, const std::string& sql,
                                const std::vector<Value>& args) {
  std::optional<int64_t> out;
  const bool ok = Query(pool, sql, args, [&](const Row& r) {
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

bool CheckIdent(std::string_view ident) {
  if (ident.empty() || ident.size() > 64) return false;
  return std::all_of(ident.begin(), ident.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace db

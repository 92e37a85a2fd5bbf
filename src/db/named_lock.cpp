#include "db/named_lock.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <random>

#include "db/driver.h"
#include "logs/println.h"
#include "util/random.h"

namespace db {

std::string LockName(std::string_view database, std::string_view scope, std::string_view key) {
  std::string full;
  full.reserve(database.size() + scope.size() + key.size() + 2);
  full.append(database).append(".").append(scope).append(":").append(key);
  if (full.size() <= kLockNameMax) return full;

  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int md_len = 0;
  EVP_Digest(full.data(), full.size(), md.data(), &md_len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "kem#";
  for (unsigned int i = 0; i < md_len && out.size() < kLockNameMax; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xf];
  }
  out.resize(kLockNameMax);
  return out;
}

std::optional<std::string> CollationKey(Target target, const std::string& table, const std::string& column,
                                        const std::string& text) {
  std::string charset, collation;
  const bool ok = Query(
      target,
      "SELECT `CHARACTER_SET_NAME`, `COLLATION_NAME` FROM `information_schema`.`COLUMNS` "
      "WHERE `TABLE_SCHEMA` = DATABASE() AND `TABLE_NAME` = ? AND `COLUMN_NAME` = ?",
      {table, column},
      [&](const Row& row) {
        if (row.values.size() >= 2 && row.values[0] && row.values[1]) {
          charset = *row.values[0];
          collation = *row.values[1];
        }
        return false;
      });
  // Both names come from the server's catalogue; they are spliced, so they must look like names.
  if (!ok || !CheckIdent(charset) || !CheckIdent(collation)) {
    if (ok) logs::Println("CollationKey: no text column", table + "." + column);
    return std::nullopt;
  }
  std::optional<std::string> key;
  const bool got = Query(
      target,
      "SELECT HEX(WEIGHT_STRING(TRIM(TRAILING ' ' FROM CONVERT(? USING " + charset + ")) COLLATE " + collation + "))",
      {text},
      [&](const Row& row) {
        if (!row.values.empty()) key = row.values[0].value_or("");  // NULL for an empty text
        return false;
      });
  if (!got) return std::nullopt;
  return key;
}

namespace {

constexpr const char* kTake =
    "INSERT INTO `LockLease` (`t_name`, `t_holder`, `t_taken`, `t_expires`) "
    "VALUES (?, ?, UTC_TIMESTAMP(6), UTC_TIMESTAMP(6) + INTERVAL ? SECOND)";
constexpr const char* kTakeOver = "DELETE FROM `LockLease` WHERE `t_name` = ? AND `t_expires` < UTC_TIMESTAMP(6)";
constexpr const char* kRenew =
    "UPDATE `LockLease` SET `t_expires` = UTC_TIMESTAMP(6) + INTERVAL ? SECOND WHERE `t_name` = ? AND `t_holder` = ?";
constexpr const char* kTaken =
    "SELECT COUNT(*) FROM `LockLease` WHERE `t_name` = ? AND `t_expires` >= UTC_TIMESTAMP(6)";
// The same read on a Galera node, after this member has applied what the cluster committed before it.
constexpr const char* kTakenSynced =
    "SET STATEMENT wsrep_sync_wait = 1 FOR "
    "SELECT COUNT(*) FROM `LockLease` WHERE `t_name` = ? AND `t_expires` >= UTC_TIMESTAMP(6)";
constexpr const char* kRelease = "DELETE FROM `LockLease` WHERE `t_name` = ? AND `t_holder` = ?";

// The row is there and someone else's: a duplicate key; on a cluster, a certification conflict
// with another member's insert of the same name (reported as a deadlock); or a wait for a row
// another transaction holds that ran out.
bool IsBusyError(unsigned error) { return error == 1062 || error == 1213 || error == 1205; }

constexpr std::chrono::milliseconds kFirstPause{5};
constexpr std::chrono::milliseconds kLongestPause{100};

}  // namespace

const Table<LockLease>& LockLeaseTable() {
  static const Table<LockLease> t("LockLease",
                                  {Field<LockLease>("T_name", &LockLease::T_name).Type("varbinary(64)").Key(),
                                   Field<LockLease>("T_holder", &LockLease::T_holder).Size(64).NotNull(),
                                   Field<LockLease>("T_taken", &LockLease::T_taken).Type("datetime(6)"),
                                   Field<LockLease>("T_expires", &LockLease::T_expires).Type("datetime(6)").NotNull()});
  return t;
}

std::optional<bool> Locks::Taken(const std::string& name) {
  // A release made on another member a moment ago may not be applied here yet; without the wait,
  // the lock would look taken for that moment. Whether the server is a Galera node is asked once,
  // on a connection of its own; the peek itself runs on the pool's kept statements.
  const int known = cluster_reads_.load(std::memory_order_relaxed);
  bool cluster = known == 1;
  if (known < 0) {
    Lease lease = pool_.Acquire();
    if (!lease) return std::nullopt;
    cluster = ClusterReads(lease.conn());
  }
  const auto n = QueryInt(pool_, cluster ? kTakenSynced : kTaken, {name});
  if (!n) return std::nullopt;
  return *n > 0;
}

Locks::Locks(Pool& pool, LeaseTimes times) : pool_(pool), times_(times), process_id_(util::NewUuid()) {
  times_.lease_seconds = std::max(1, times_.lease_seconds);
  // A renewal must land well before the lease runs out, whatever the settings say.
  if (times_.renew_seconds <= 0 || times_.renew_seconds * 2 > times_.lease_seconds)
    times_.renew_seconds = std::max(1, times_.lease_seconds / 3);
}

Locks::~Locks() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (renewer_.joinable()) renewer_.join();
}

Locks::Stats Locks::GetStats() const {
  Stats s;
  s.waits = waits_.load(std::memory_order_relaxed);
  s.busy = busy_.load(std::memory_order_relaxed);
  s.takeovers = takeovers_.load(std::memory_order_relaxed);
  s.lost = lost_.load(std::memory_order_relaxed);
  return s;
}

std::string Locks::NextHolder() { return process_id_ + "/" + std::to_string(++next_grant_); }

void Locks::Track(const std::string& holder, const std::string& name) {
  std::lock_guard lock(mu_);
  held_[holder] = name;
  if (!renewer_.joinable()) {
    logs::Println("locks: this process holds locks as", process_id_, "with leases of", times_.lease_seconds,
                  "s renewed every", times_.renew_seconds, "s");
    renewer_ = std::thread([this] { RenewLoop(); });
  }
}

void Locks::Untrack(const std::string& holder) {
  std::lock_guard lock(mu_);
  held_.erase(holder);
}

void Locks::Owe(const std::string& holder, const std::string& name) {
  std::lock_guard lock(mu_);
  owed_[holder] = name;
  any_owed_ = true;
  if (!renewer_.joinable()) renewer_ = std::thread([this] { RenewLoop(); });
}

void Locks::PayOwed(Lease& lease) {
  if (!any_owed_.load(std::memory_order_relaxed)) return;
  std::map<std::string, std::string> owed;
  {
    std::lock_guard lock(mu_);
    owed = owed_;
  }
  for (const auto& [holder, name] : owed) {
    unsigned err = 0;
    if (!ExecQuiet(lease, kRelease, {name, holder}, &err)) {
      if (IsConnectionErrorNumber(err)) lease.conn().MarkBroken();
      return;
    }
    logs::Println("locks: released", name, "held as", holder, "once the database answered again");
    std::lock_guard lock(mu_);
    owed_.erase(holder);
    any_owed_ = !owed_.empty();
  }
}

void Locks::RenewLoop() {
  ConnConfig cfg = pool_.config();
  // A member that stopped answering must not hold up the renewals of the next round.
  cfg.connect_timeout_s = static_cast<unsigned>(std::max(1, times_.renew_seconds));
  cfg.read_timeout_s = cfg.connect_timeout_s;
  MysqlPtr conn;
  std::unique_lock lock(mu_);
  while (!stop_) {
    cv_.wait_for(lock, std::chrono::seconds(times_.renew_seconds), [&] { return stop_; });
    if (stop_) break;
    const auto held = held_;
    const bool owing = !owed_.empty();
    lock.unlock();
    if (owing) {
      Lease pay = pool_.Acquire();
      if (pay) PayOwed(pay);
    }
    for (const auto& [holder, name] : held) {
      if (!conn) {
        std::string err;
        conn = Connect(cfg, &err);
        if (!conn) {
          logs::Println("locks: no connection to renew leases:", err);
          break;
        }
      }
      Conn renewal;
      ConnAccess::Attach(renewal, conn.get());
      const auto r = Exec(renewal, kRenew, {int64_t{times_.lease_seconds}, name, holder});
      if (renewal.broken()) {
        conn.reset();
        break;
      }
      if (!r || r->affected > 0) continue;
      std::lock_guard relock(mu_);
      if (held_.erase(holder)) {  // still held here, yet gone from the table
        ++lost_;
        logs::Println("locks: the lease of", name, "held as", holder,
                      "was taken over after it ran out; the work under it is no longer exclusive");
      }
    }
    lock.lock();
  }
}

bool Locks::ClusterReads(Conn& held) {
  MYSQL* conn = Handle(held);
  int known = cluster_reads_.load(std::memory_order_relaxed);
  if (known >= 0) return known == 1;
  // Servers without the variable (MySQL, TiDB) refuse the query: not a Galera node.
  bool on = false;
  if (mysql_query(conn, "SELECT @@wsrep_on") == 0) {
    if (MYSQL_RES* res = mysql_store_result(conn)) {
      if (MYSQL_ROW row = mysql_fetch_row(res); row && row[0]) on = std::string_view(row[0]) == "1";
      mysql_free_result(res);
    }
  }
  cluster_reads_.store(on ? 1 : 0, std::memory_order_relaxed);
  if (on) logs::Println("locks: the database is a Galera node; reads under a lock wait for the cluster");
  return on;
}

NamedLock::NamedLock(Locks& locks, Lease lease, std::string name, std::chrono::milliseconds wait)
    : locks_(&locks), name_(std::move(name)) {
  if (lease) lease_.emplace(std::move(lease));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = kFirstPause;
  bool waited = false;
  thread_local std::minstd_rand jitter(std::random_device{}());
  for (;;) {
    if (!lease_) {
      Lease fresh = locks.pool().Acquire();
      if (!fresh) return;  // Failed
      lease_.emplace(std::move(fresh));
    }
    const Try got = TryOnce();
    if (got == Try::Failed) return;
    if (got == Try::Held) break;
    if (std::chrono::steady_clock::now() + pause > deadline) {
      ++locks.busy_;
      state_ = State::Busy;
      return;
    }
    if (!waited) {
      waited = true;
      ++locks.waits_;
    }
    // Asleep without a connection: the holder and everyone else may use it meanwhile.
    lease_.reset();
    const auto ms = pause.count() / 2 + static_cast<int64_t>(jitter() % static_cast<uint64_t>(pause.count()));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    pause = std::min(pause * 2, kLongestPause);
  }
  state_ = State::Held;
  ConnAccess::Attach(conn_, Handle(*lease_));
  // On Galera a member applies what others committed a moment later than they committed it: the
  // last holder's writes (an added account, an extraction's rows) may still be on their way here.
  // wsrep_sync_wait makes each read of this session first wait until this member has applied
  // everything the cluster committed before the read began, so the guarded reads see every write
  // made before the lock was granted.
  if (locks.ClusterReads(conn_)) {
    MYSQL* conn = Handle(conn_);
    if (mysql_query(conn, "SET SESSION wsrep_sync_wait = 1") == 0) sync_wait_ = true;
    else logs::Println("locks: reads under", name_, "do not wait for the cluster:", mysql_error(conn));
  }
}

NamedLock::Try NamedLock::TryOnce() {
  locks_->PayOwed(*lease_);
  if (lease_->conn().broken()) return Try::Failed;
  holder_ = locks_->NextHolder();
  const std::vector<Value> take = {name_, holder_, int64_t{locks_->times().lease_seconds}};
  unsigned err = 0;
  if (ExecQuiet(*lease_, kTake, take, &err)) {
    locks_->Track(holder_, name_);
    return Try::Held;
  }
  auto failed = [&](const char* what) {
    if (IsConnectionErrorNumber(err)) conn_.MarkBroken();
    logs::Println("locks:", what, name_, "error", err);
    return Try::Failed;
  };
  if (!IsBusyError(err)) return failed("cannot take");
  // Held: unless its holder stopped renewing it and its lease has run out.
  const auto gone = ExecQuiet(*lease_, kTakeOver, {name_}, &err);
  if (!gone) return IsBusyError(err) ? Try::Busy : failed("cannot look at the lease of");
  if (gone->affected == 0) return Try::Busy;
  ++locks_->takeovers_;
  logs::Println("locks: the lease of", name_, "ran out without being renewed; taken over");
  if (ExecQuiet(*lease_, kTake, take, &err)) {
    locks_->Track(holder_, name_);
    return Try::Held;
  }
  return IsBusyError(err) ? Try::Busy : failed("cannot take");
}

NamedLock::~NamedLock() {
  if (state_ != State::Held) {
    if (lease_ && conn_.broken()) lease_->MarkBroken();
    return;
  }
  // Not renewed from here on; the row goes next (a renewal finding it gone is then no surprise).
  locks_->Untrack(holder_);
  const std::vector<Value> release = {name_, holder_};
  unsigned err = 0;
  bool released = false;
  if (!conn_.broken()) {
    released = ExecQuiet(*lease_, kRelease, release, &err).has_value();
    if (!released && IsConnectionErrorNumber(err)) conn_.MarkBroken();
    // A pooled connection must not keep waiting for the cluster on every later read.
    if (sync_wait_ && !conn_.broken() && mysql_query(Handle(conn_), "SET SESSION wsrep_sync_wait = DEFAULT") != 0)
      conn_.MarkBroken();
  }
  if (conn_.broken()) lease_->MarkBroken();
  lease_.reset();
  if (!released) {
    Lease other = locks_->pool().Acquire();
    if (other) released = ExecQuiet(other, kRelease, release, &err).has_value();
    if (!released) {
      logs::Println("locks: could not release", name_, "error", err, "; it frees itself when its lease runs out in",
                    locks_->times().lease_seconds, "s");
      locks_->Owe(holder_, name_);
    }
  }
}

}  // namespace db

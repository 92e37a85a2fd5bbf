#pragma once
// Named locks that serialise work across every process sharing the database, on one server or on
// a multi-primary cluster (Galera, Group Replication, TiDB): a lock is a row of the table
// `LockLease`, keyed by the lock's name. Taking it is one autocommit INSERT, which the database
// lets only one writer commit anywhere in the cluster (the others fail with a duplicate key or a
// certification conflict). The row carries its holder and an expiry time on the database's clock;
// the holder's process renews it while the work runs, so a crashed process's locks free
// themselves once their lease runs out, and the next taker deletes such an expired row first.
//
// The statements guarded by a lock run on the connection it leased (conn()), for the lock's life.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "db/mysql.h"
#include "db/table.h"

namespace db {

// The longest lock name MySQL 5.7+ and MySQL-compatible distributed databases accept for their own
// named locks; kept as the bound of the lock table's key.
inline constexpr size_t kLockNameMax = 64;

// The lock name of key within scope in database: database + "." + scope + ":" + key when that
// fits in kLockNameMax bytes, else "kem#" + the first 60 hex digits of its SHA-256, so a long
// database name, scope or key never makes a name the table refuses, and distinct long names stay
// distinct.
std::string LockName(std::string_view database, std::string_view scope, std::string_view key);

// key under the collation of table.column, as hex text: texts that column's equality test calls
// equal (letter case, accents, trailing spaces under PAD SPACE collations) give the same key.
// Trailing spaces are always dropped, which at worst makes two texts share a key. Absent on a
// database error or when the column is unknown.
std::optional<std::string> CollationKey(Target target, const std::string& table, const std::string& column,
                                        const std::string& text);

// One row per lock held: its name (bytes, compared exactly), who holds it, and until when.
struct LockLease {
  std::string T_name;
  std::string T_holder;  // "<process id>/<grant number>": the process's id is logged at its first lock
  util::Time T_taken;    // when it was granted (database clock, UTC)
  util::Time T_expires;  // when it may be taken over unless renewed (database clock, UTC)
};
const Table<LockLease>& LockLeaseTable();

// How long a lease lasts and how often its holder renews it.
struct LeaseTimes {
  int lease_seconds = 30;
  int renew_seconds = 10;
};

// The locks of one process: the holder ids it hands out, the thread that renews the leases of
// the locks held (on a connection of its own, so a busy pool never delays a renewal) and the
// counters of the metrics page. One per process, made after the pool and gone before it.
class Locks {
 public:
  Locks(Pool& pool, LeaseTimes times);
  ~Locks();
  Locks(const Locks&) = delete;
  Locks& operator=(const Locks&) = delete;

  Pool& pool() { return pool_; }
  const LeaseTimes& times() const { return times_; }
  const std::string& process_id() const { return process_id_; }

  struct Stats {
    uint64_t waits = 0;      // takes that found the lock held and waited for it
    uint64_t busy = 0;       // takes that gave up: the lock stayed held
    uint64_t takeovers = 0;  // expired leases of other holders deleted before a take
    uint64_t lost = 0;       // leases found taken over when they were to be renewed
  };
  Stats GetStats() const;
  // Whether a holder has the lock name now (a lease row that has not run out), asked on a pooled
  // connection that goes back at once; on a Galera node the read first waits until this member
  // has applied what the cluster committed. Work that would only answer "busy" learns it here
  // before it queues for anything; the lock itself still decides. Absent on a database error.
  std::optional<bool> Taken(const std::string& name);

 private:
  friend class NamedLock;
  std::string NextHolder();
  void Track(const std::string& holder, const std::string& name);
  void Untrack(const std::string& holder);
  // A release that could not be made (the connection was lost): retried before this process's
  // next take and at every renewal round, so the name is free again as soon as the database
  // answers, not only when the lease runs out.
  void Owe(const std::string& holder, const std::string& name);
  void PayOwed(Lease& lease);
  void RenewLoop();
  // Whether the server replicates synchronously (Galera): reads under a lock must then wait for
  // the node to apply what the cluster committed before the lock was granted. Asked once.
  bool ClusterReads(Conn& conn);

  Pool& pool_;
  LeaseTimes times_;
  std::string process_id_;
  std::atomic<uint64_t> next_grant_{0};
  std::atomic<int> cluster_reads_{-1};  // -1 not asked yet, 0 no, 1 yes

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::map<std::string, std::string> held_;  // holder -> lock name
  std::map<std::string, std::string> owed_;  // holder -> lock name: releases still to be made
  std::atomic<bool> any_owed_{false};
  std::thread renewer_;                        // started with the first lock held

  std::atomic<uint64_t> waits_{0}, busy_{0}, takeovers_{0}, lost_{0};
};

// One named lock, taken in the constructor and released in the destructor. Not copyable or
// movable.
class NamedLock {
 public:
  enum class State {
    Held,    // the lock is ours; run the guarded statements on conn()
    Busy,    // another holder had it (for the whole wait, when there was one)
    Failed,  // no connection, or the lock could not be asked for
  };

  // Takes the lock name, starting on lease (a connection leased for it; when empty, one is leased
  // from the pool). With no wait, one try: a held lock answers Busy at once. With a wait, a held
  // lock is tried again after short sleeps until wait has passed, holding no connection while
  // asleep.
  NamedLock(Locks& locks, Lease lease, std::string name,
            std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  // A lock that was not asked for (Failed), as for a name that could not be made.
  NamedLock() = default;
  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  State state() const { return state_; }
  bool held() const { return state_ == State::Held; }
  // The leased connection, for the guarded statements (holds none unless the lock is held).
  // Statements on it mark it broken when the connection failed: it is then dropped instead of
  // pooled, and the lock is released on another connection.
  Conn& conn() { return conn_; }
  const std::string& name() const { return name_; }

 private:
  enum class Try { Held, Busy, Failed };
  Try TryOnce();

  Locks* locks_ = nullptr;
  std::optional<Lease> lease_;
  std::string name_;
  std::string holder_;
  Conn conn_;
  bool sync_wait_ = false;  // the session waits for the cluster before reads (reset on release)
  State state_ = State::Failed;
};

}  // namespace db

#pragma once
// Server-wide named locks (GET_LOCK) that serialise work across every process sharing the
// database. A lock belongs to the connection that took it, so the lock and the statements that
// must run under it share one leased connection for the lock's whole life.
#include <optional>
#include <string>
#include <string_view>

#include "db/mysql.h"

namespace db {

// The longest lock name MySQL 5.7+ and MySQL-compatible distributed databases accept (MariaDB
// takes longer ones, so nothing here would notice a longer name).
inline constexpr size_t kLockNameMax = 64;

// The lock name of key within scope in database: database + "." + scope + ":" + key when that
// fits in kLockNameMax bytes, else "kem#" + the first 60 hex digits of its SHA-256, so a long
// database name, scope or key never makes a name the server refuses, and distinct long names stay
// distinct.
std::string LockName(std::string_view database, std::string_view scope, std::string_view key);

// key under the collation of table.column, as hex text: texts that column's equality test calls
// equal (letter case, accents, trailing spaces under PAD SPACE collations) give the same key.
// Trailing spaces are always dropped, which at worst makes two texts share a key. Absent on a
// database error or when the column is unknown.
std::optional<std::string> CollationKey(MYSQL* conn, const std::string& table, const std::string& column,
                                        const std::string& text, bool* broken = nullptr);

// One named lock, taken in the constructor (waiting up to wait_seconds for another holder) and
// released in the destructor. Not copyable or movable.
class NamedLock {
 public:
  enum class State {
    Held,    // the lock is ours; run the guarded statements on conn()
    Busy,    // another connection held it for the whole wait
    Failed,  // no connection, or the lock could not be asked for
  };

  NamedLock(Lease lease, std::string name, int wait_seconds);
  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  State state() const { return state_; }
  bool held() const { return state_ == State::Held; }
  // The leased connection (null when none could be had).
  MYSQL* conn() const { return lease_.get(); }
  // Set by statements on conn() when the connection failed: the lock is then gone with it, and
  // the connection is dropped instead of pooled.
  bool* broken() { return &broken_; }
  const std::string& name() const { return name_; }

 private:
  Lease lease_;
  std::string name_;
  bool broken_ = false;
  State state_ = State::Failed;
};

}  // namespace db

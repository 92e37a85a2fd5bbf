#include "account/account_model.h"

#include "db/counted.h"
#include <sodium.h>

#include <algorithm>
#include <atomic>

#include "db/mapper.h"
#include "http/reply.h"
#include "logs/println.h"
#include "util/json.h"
#include "util/random.h"
#include "util/time.h"
#include "util/work_gate.h"

namespace account {
namespace {

bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool IsHash(const std::string& stored) { return stored.rfind("$argon2", 0) == 0; }

// Says in the log that a login was turned away because every password-hash slot was taken: at
// most one line a second, with the number of logins turned away so far.
void NoteRefusedLogin(util::WorkGate& password_checks, util::WorkGate::Entry why) {
  static std::atomic<int64_t> last_logged_second{0};
  const int64_t now = util::Time::Now().UnixSeconds();
  int64_t last = last_logged_second.load();
  if (now == last || !last_logged_second.compare_exchange_strong(last, now)) return;
  logs::Println("login answered 503, password checks busy:",
                why == util::WorkGate::Entry::QueueFull ? "queue full" : "waited too long",
                "refused so far", password_checks.Snapshot().refused);
}

// A hash of a random password at today's parameters, made once: what a login checks when the
// account name has no stored hash, so that it costs what a wrong password costs.
const std::string& DummyHash() {
  static const std::string hash = HashPassword(util::NewUuid());
  return hash;
}

// The first row of rows whose stored password matches; each row is checked (a row maintained by
// hand may share its account name with another). The hash checks run inside one slot of the
// password gate, at least one of them even when no row has a hash; when no slot can be had the
// answer is kBusy and nothing is checked, kNotFound when no row matches. A matching hash of older
// parameters is stored anew.
template <class R>
util::Result<R> FirstMatching(db::Pool& pool, util::WorkGate& password_checks, const db::Table<R>& table,
                              std::vector<R>& rows, const std::string& T_pass) {
  const auto entry = password_checks.Enter();
  if (entry != util::WorkGate::Entry::Granted) {
    NoteRefusedLogin(password_checks, entry);
    return util::Fail(util::Failure::kBusy, "password checks busy");
  }
  const util::WorkGate::Slot slot(&password_checks);
  if (std::none_of(rows.begin(), rows.end(), [](const R& r) { return IsHash(r.T_pass); }))
    PasswordMatches(DummyHash(), T_pass);
  for (auto& r : rows) {
    if (!PasswordMatches(r.T_pass, T_pass)) continue;
    if (IsHash(r.T_pass) && NeedsRehash(r.T_pass)) {
      R updated = r;
      updated.T_pass = HashPassword(T_pass);
      if (!updated.T_pass.empty() && db::Update(pool, table, updated, {"T_pass"}))
        r.T_pass = std::move(updated.T_pass);
    }
    return std::move(r);
  }
  return util::Fail(util::Failure::kNotFound, "no account matches");
}

}  // namespace

namespace {

// The columns of an account, administrator or user; `before_state`: the kind's own, stored just
// before T_State.
template <class R>
std::vector<db::Field<R>> AccountFields(std::vector<db::Field<R>> before_state) {
  using F = db::Field<R>;
  std::vector<F> fields{F("T_uuid", &R::T_uuid), F("T_power", &R::T_power).NotNull(), F("T_name", &R::T_name),
                        F("T_user", &R::T_user), F("T_pass", &R::T_pass)};
  for (F& f : before_state) fields.push_back(std::move(f));
  fields.push_back(F("T_State", &R::T_State).NotNull());
  return fields;
}

}  // namespace

const db::Table<Admin>& AdminTable() {
  static const auto t = db::Table<Admin>::Stamped("Admin", AccountFields<Admin>({}));
  return t;
}

const db::Table<User>& UserTable() {
  static const auto t =
      db::Table<User>::Stamped("User", AccountFields<User>({db::Field<User>("T_passstr", &User::T_passstr)}));
  return t;
}

const db::Table<UserPower>& UserPowerTable() {
  using F = db::Field<UserPower>;
  static const auto t = db::Table<UserPower>::Stamped("UserPower", {F("T_name", &UserPower::T_name),
                                                                    F("Logs_Sys_r", &UserPower::Logs_Sys_r).NotNull(),
                                                                    F("Logs_User_r", &UserPower::Logs_User_r).NotNull(),
                                                                    F("T_State", &UserPower::T_State).NotNull()});
  return t;
}

void RegisterAdmin(db::Registry& registry) {
  registry.Register(AdminTable().info());
  DummyHash();  // made at start-up rather than by the first login
}
void RegisterUserPower(db::Registry& registry) { registry.Register(UserPowerTable().info()); }
void RegisterUser(db::Registry& registry) { registry.Register(UserTable().info()); }

util::Json User_R_Json(const User& u) {
  static const auto listed =
      UserTable().View("User_R", {"T_uuid", "T_power", "T_name", "T_user", "T_passstr", "T_State"});
  return listed.ToJson(u);
}

std::string HashPassword(const std::string& plain) {
  if (!SodiumReady()) return "";
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, plain.data(), plain.size(), kHashPasses, kHashMemoryBytes,
                            crypto_pwhash_ALG_ARGON2ID13) != 0)
    return "";  // out of memory
  return out;
}

std::string HashPassword(util::WorkGate& password_checks, const std::string& plain) {
  password_checks.EnterWaiting();
  const util::WorkGate::Slot slot(&password_checks);
  return HashPassword(plain);
}

bool PasswordMatches(const std::string& stored, const std::string& given) {
  // An empty stored value (also a NULL column) never matches: such a row has no password set.
  if (stored.empty() || !SodiumReady()) return false;
  if (IsHash(stored))
    return crypto_pwhash_str_verify(stored.c_str(), given.data(), given.size()) == 0;
  // A plain value kept by hand: the digests of both are compared in constant time, so neither the
  // position of the first difference nor a difference in length shows in the time taken.
  unsigned char a[crypto_generichash_BYTES], b[crypto_generichash_BYTES];
  crypto_generichash(a, sizeof a, reinterpret_cast<const unsigned char*>(stored.data()), stored.size(), nullptr, 0);
  crypto_generichash(b, sizeof b, reinterpret_cast<const unsigned char*>(given.data()), given.size(), nullptr, 0);
  return sodium_memcmp(a, b, sizeof a) == 0;
}

bool NeedsRehash(const std::string& stored) {
  if (!SodiumReady() || stored.rfind("$argon2id$", 0) != 0) return true;
  return crypto_pwhash_str_needs_rehash(stored.c_str(), kHashPasses, kHashMemoryBytes) != 0;
}

util::Status Check_Password(util::WorkGate& password_checks, const std::string& stored, const std::string& given) {
  const auto entry = password_checks.Enter();
  if (entry != util::WorkGate::Entry::Granted) {
    NoteRefusedLogin(password_checks, entry);
    return util::Fail(util::Failure::kBusy, "password checks busy");
  }
  const util::WorkGate::Slot slot(&password_checks);
  if (!IsHash(stored)) PasswordMatches(DummyHash(), given);
  if (!PasswordMatches(stored, given)) return util::Fail(util::Failure::kRefused, "password does not match");
  return util::Ok();
}

namespace {

template <class R>
util::Result<R> ReadByUuid(db::Pool& pool, const db::Table<R>& table, const std::string& T_uuid) {
  return db::AsResult(db::ReadOne(pool, table, db::Cond::Eq("T_uuid", T_uuid)), table.name() + " by T_uuid");
}

// The account of the rows `where` selects whose password matches (FirstMatching); `label` names
// the read in the log lines.
template <class R>
util::Result<R> ReadVerified(db::Pool& pool, util::WorkGate& password_checks, const db::Table<R>& table, db::Cond where,
                             const char* label, const std::string& T_pass) {
  db::ListArgs args;
  args.where = std::move(where);
  auto rows = db::List(pool, table, args);
  if (!rows) {
    logs::Echo(std::string(label) + ": database error\n");
    return util::Fail(util::Failure::kConnection, std::string(label) + ": rows not read");
  }
  auto account = FirstMatching(pool, password_checks, table, *rows, T_pass);
  if (account.Is(util::Failure::kNotFound)) logs::Echo(std::string(label) + ": no row found\n");
  return account;
}

}  // namespace

util::Result<Admin> Read_Admin_ByT_uuid(db::Pool& pool, const std::string& T_uuid) {
  return ReadByUuid(pool, AdminTable(), T_uuid);
}

util::Result<Admin> Read_Admin_verification(db::Pool& pool, util::WorkGate& password_checks, const std::string& T_user,
                                            const std::string& T_pass) {
  return ReadVerified(pool, password_checks, AdminTable(),
                      db::Cond::Eq("T_user", T_user) && db::Cond::Eq("T_State", int64_t{1}), "Read_Admin_verification",
                      T_pass);
}

util::Result<User> Read_User_ByT_uuid(db::Pool& pool, const std::string& T_uuid) {
  return ReadByUuid(pool, UserTable(), T_uuid);
}

util::Result<User> Read_User_verification(db::Pool& pool, util::WorkGate& password_checks, const std::string& T_user,
                                          const std::string& T_pass) {
  return ReadVerified(pool, password_checks, UserTable(), db::Cond::Eq("T_user", T_user), "Read_User_verification",
                      T_pass);
}

util::Result<User> Read_User(db::Pool& pool, const std::string& T_uuid) {
  return Read_User_ByT_uuid(pool, T_uuid);
}

util::Result<User> Read_User_ById(db::Pool& pool, int64_t id) {
  auto found = db::ReadById(pool, UserTable(), id);
  if (!found.ok())
    logs::Println("Read_User_ById", id, found.status == db::Status::NotFound ? "no row found" : "error");
  return db::AsResult(std::move(found), "User by Id");
}

std::unique_ptr<db::NamedLock> LockAccountName(db::Locks& locks, const std::string& database, const std::string& table,
                                               const std::string& T_user) {
  db::Lease lease = locks.pool().Acquire();
  std::optional<std::string> key;
  if (lease) key = db::CollationKey(lease.conn(), table, "t_user", T_user);
  // Without a key the lock is not asked for: a failed one, with the connection given back.
  if (!key) return std::make_unique<db::NamedLock>();
  return std::make_unique<db::NamedLock>(locks, std::move(lease),
                                         db::LockName(database, table + ".t_user", *key),
                                         std::chrono::seconds(kAccountNameLockWaitSeconds));
}

util::Result<int64_t> Add_User(db::Locks& locks, const std::string& database, User& r) {
  // The schema has no unique key: account names stay unique because every add of a name tests and
  // inserts while holding that name's lock.
  const auto lock = LockAccountName(locks, database, "User", r.T_user);
  if (!lock->held()) {
    logs::Println("Add_User", r.T_user, "account name lock not had");
    return util::Fail(util::Failure::kBusy, "account name lock not had");
  }
  db::Conn& conn = lock->conn();
  for (;;) {
    r.T_uuid = util::NewUuid();
    const auto taken = db::Count(conn, UserTable(), db::Cond::Eq("T_uuid", r.T_uuid));
    // Cannot tell: do not insert blindly.
    if (!taken) return util::Fail(util::Failure::kConnection, "uuid not tested");
    if (*taken == 0) break;
  }
  const auto same_name = db::Count(conn, UserTable(), db::Cond::Eq("T_user", r.T_user));
  if (!same_name) return util::Fail(util::Failure::kConnection, "account name not tested");
  if (*same_name > 0) return util::Fail(util::Failure::kRefused, "account name taken");
  auto id = db::Insert(conn, UserTable(), r);
  if (!id) {
    logs::Println("Add_User", r.T_user, "insert failed");
    return util::Fail(util::Failure::kConnection, "insert failed");
  }
  return *id;
}

util::Status Delete_User(db::Pool& pool, const User& v) {
  if (!db::DeleteCounted(pool, UserTable(), v)) return util::Fail(util::Failure::kConnection, "delete failed");
  return util::Ok();
}

util::Status Update_User(db::Pool& pool, User& m, const std::vector<std::string>& cols) {
  if (!db::UpdateCounted(pool, UserTable(), m, cols)) return util::Fail(util::Failure::kConnection, "update failed");
  return util::Ok();
}

util::Result<UserListPage> Read_User_List(db::Pool& pool, const std::string& T_name, int64_t page,
                                          int64_t page_z) {
  UserListPage out;
  db::ListArgs args;
  args.where = db::Cond::Contains("T_name", T_name) || db::Cond::Contains("T_user", T_name);
  args.order = {"-Id"};
  args.offset = http::PageArgs{page, page_z}.Offset();
  args.limit = page_z;
  bool failed = false;
  out.total = db::ListCounted(pool, UserTable(), args, out.list, &failed);
  if (failed) return util::Fail(util::Failure::kConnection, "user page not read");
  return out;
}

}  // namespace account

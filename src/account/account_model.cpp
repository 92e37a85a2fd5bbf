#include "account/account_model.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>

#include "db/mapper.h"
#include "http/reply.h"
#include "logs/println.h"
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
// password gate, at least one of them even when no row has a hash; when no slot can be had,
// *check says Busy and nothing matches. A matching hash of older parameters is stored anew.
template <class R>
std::optional<R> FirstMatching(db::Pool& pool, util::WorkGate& password_checks, const db::Table<R>& table, std::vector<R>& rows,
                               const std::string& T_pass, LoginCheck* check) {
  const auto entry = password_checks.Enter();
  if (entry != util::WorkGate::Entry::Granted) {
    NoteRefusedLogin(password_checks, entry);
    *check = LoginCheck::Busy;
    return std::nullopt;
  }
  const util::WorkGate::Slot slot(&password_checks);
  *check = LoginCheck::Checked;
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
  return std::nullopt;
}

}  // namespace

const db::Table<Admin>& AdminTable() {
  using F = db::Field<Admin>;
  static const db::Table<Admin> t("Admin", {F::Id(&Admin::Id),
                                            F("T_uuid", &Admin::T_uuid),
                                            F("T_power", &Admin::T_power).NotNull(),
                                            F("T_name", &Admin::T_name),
                                            F("T_user", &Admin::T_user),
                                            F("T_pass", &Admin::T_pass),
                                            F("T_State", &Admin::T_State).NotNull(),
                                            F::Created(&Admin::CreateTime),
                                            F::Updated(&Admin::UpdateTime)});
  return t;
}

const db::Table<User>& UserTable() {
  using F = db::Field<User>;
  static const db::Table<User> t("User", {F::Id(&User::Id),
                                          F("T_uuid", &User::T_uuid),
                                          F("T_power", &User::T_power).NotNull(),
                                          F("T_name", &User::T_name),
                                          F("T_user", &User::T_user),
                                          F("T_pass", &User::T_pass),
                                          F("T_passstr", &User::T_passstr),
                                          F("T_State", &User::T_State).NotNull(),
                                          F::Created(&User::CreateTime),
                                          F::Updated(&User::UpdateTime)});
  return t;
}

const db::Table<UserPower>& UserPowerTable() {
  using F = db::Field<UserPower>;
  static const db::Table<UserPower> t("UserPower",
                                      {F::Id(&UserPower::Id),
                                       F("T_name", &UserPower::T_name),
                                       F("Logs_Sys_r", &UserPower::Logs_Sys_r).NotNull(),
                                       F("Logs_User_r", &UserPower::Logs_User_r).NotNull(),
                                       F("T_State", &UserPower::T_State).NotNull(),
                                       F::Created(&UserPower::CreateTime),
                                       F::Updated(&UserPower::UpdateTime)});
  return t;
}

void RegisterAdmin(db::Registry& registry) {
  registry.Register(AdminTable().info());
  DummyHash();  // made at start-up rather than by the first login
}
void RegisterUserPower(db::Registry& registry) { registry.Register(UserPowerTable().info()); }
void RegisterUser(db::Registry& registry) { registry.Register(UserTable().info()); }

util::Json User_R_Json(const User_R& r) {
  util::Json j = util::Json::object();
  j["T_uuid"] = r.T_uuid;
  j["T_power"] = r.T_power;
  j["T_name"] = r.T_name;
  j["T_user"] = r.T_user;
  j["T_passstr"] = r.T_passstr;
  j["T_State"] = r.T_State;
  return j;
}

User_R ToUser_R(const User& u) {
  return User_R{u.T_uuid, u.T_power, u.T_name, u.T_user, u.T_passstr, u.T_State};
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

PasswordCheck Check_Password(util::WorkGate& password_checks, const std::string& stored, const std::string& given) {
  const auto entry = password_checks.Enter();
  if (entry != util::WorkGate::Entry::Granted) {
    NoteRefusedLogin(password_checks, entry);
    return PasswordCheck::kBusy;
  }
  const util::WorkGate::Slot slot(&password_checks);
  if (!IsHash(stored)) PasswordMatches(DummyHash(), given);
  return PasswordMatches(stored, given) ? PasswordCheck::kMatch : PasswordCheck::kMismatch;
}

std::optional<Admin> Read_Admin_ByT_uuid(db::Pool& pool, const std::string& T_uuid, bool* read_failed) {
  auto found = db::ReadOne(pool, AdminTable(), db::Cond::Eq("T_uuid", T_uuid));
  if (found.status == db::Status::Error && read_failed) *read_failed = true;
  if (!found.ok()) return std::nullopt;
  return std::move(found.value);
}

std::optional<Admin> Read_Admin_verification(db::Pool& pool, util::WorkGate& password_checks, const std::string& T_user,
                                             const std::string& T_pass, LoginCheck* check) {
  db::ListArgs args;
  args.where = db::Cond::Eq("T_user", T_user) && db::Cond::Eq("T_State", int64_t{1});
  auto rows = db::List(pool, AdminTable(), args);
  LoginCheck ignored = LoginCheck::Checked;
  if (!check) check = &ignored;
  if (!rows) {
    *check = LoginCheck::ReadFailed;
    logs::Echo("Read_Admin_verification: database error\n");
    return std::nullopt;
  }
  auto admin = FirstMatching(pool, password_checks, AdminTable(), *rows, T_pass, check);
  if (!admin && *check == LoginCheck::Checked) logs::Echo("Read_Admin_verification: no row found\n");
  return admin;
}

std::optional<User> Read_User_ByT_uuid(db::Pool& pool, const std::string& T_uuid, bool* read_failed) {
  auto found = db::ReadOne(pool, UserTable(), db::Cond::Eq("T_uuid", T_uuid));
  if (found.status == db::Status::Error && read_failed) *read_failed = true;
  if (!found.ok()) return std::nullopt;
  return std::move(found.value);
}

std::optional<User> Read_User_verification(db::Pool& pool, util::WorkGate& password_checks, const std::string& T_user,
                                           const std::string& T_pass, LoginCheck* check) {
  db::ListArgs args;
  args.where = db::Cond::Eq("T_user", T_user);
  auto rows = db::List(pool, UserTable(), args);
  LoginCheck ignored = LoginCheck::Checked;
  if (!check) check = &ignored;
  if (!rows) {
    *check = LoginCheck::ReadFailed;
    logs::Echo("Read_User_verification: database error\n");
    return std::nullopt;
  }
  auto user = FirstMatching(pool, password_checks, UserTable(), *rows, T_pass, check);
  if (!user && *check == LoginCheck::Checked) logs::Echo("Read_User_verification: no row found\n");
  return user;
}

std::optional<User> Read_User(db::Pool& pool, const std::string& T_uuid) {
  return Read_User_ByT_uuid(pool, T_uuid);
}

std::optional<User> Read_User_ById(db::Pool& pool, int64_t id) {
  auto found = db::ReadById(pool, UserTable(), id);
  if (!found.ok()) {
    logs::Println("Read_User_ById", id, found.status == db::Status::NotFound ? "no row found" : "error");
    return std::nullopt;
  }
  return std::move(found.value);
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

std::optional<int64_t> Add_User(db::Locks& locks, const std::string& database, User& r) {
  // The schema has no unique key: account names stay unique because every add of a name tests and
  // inserts while holding that name's lock.
  const auto lock = LockAccountName(locks, database, "User", r.T_user);
  if (!lock->held()) {
    logs::Println("Add_User", r.T_user, "account name lock not had");
    return std::nullopt;
  }
  db::Conn& conn = lock->conn();
  for (;;) {
    r.T_uuid = util::NewUuid();
    const auto taken = db::Count(conn, UserTable(), db::Cond::Eq("T_uuid", r.T_uuid));
    if (!taken) return std::nullopt;  // cannot tell: do not insert blindly
    if (*taken == 0) break;
  }
  const auto same_name = db::Count(conn, UserTable(), db::Cond::Eq("T_user", r.T_user));
  if (!same_name || *same_name > 0) return std::nullopt;
  auto id = db::Insert(conn, UserTable(), r);
  if (!id) {
    logs::Println("Add_User", r.T_user, "insert failed");
    return std::nullopt;
  }
  return id;
}

bool Delete_User(db::Pool& pool, const User& v) {
  const auto n = db::DeleteById(pool, UserTable(), v);
  if (!n) return false;
  logs::Println("Number of records deleted in database:", *n);
  return true;
}

bool Update_User(db::Pool& pool, User& m, const std::vector<std::string>& cols) {
  const auto n = db::Update(pool, UserTable(), m, cols);
  if (!n) return false;
  logs::Echo("Number of records updated in database: " + std::to_string(*n) + "\n");
  return true;
}

UserListPage Read_User_List(db::Pool& pool, const std::string& T_name, int64_t page,
                            int64_t page_z) {
  UserListPage out;
  db::ListArgs args;
  args.where = db::Cond::Contains("T_name", T_name) || db::Cond::Contains("T_user", T_name);
  args.order = {"-Id"};
  args.offset = http::PageArgs{page, page_z}.Offset();
  args.limit = page_z;
  out.list.reserve(static_cast<size_t>(std::clamp<int64_t>(args.limit, 0, 100)));
  out.total = db::ForEachRowCounted<User>(pool, UserTable(), args, [&](User&& u) {
                out.list.push_back(ToUser_R(u));
                return true;
              }).value_or(0);
  return out;
}

}  // namespace account

#pragma once
// Accounts: administrators (Admin, maintained in the database by operators), users (User, managed
// through /User/*) and the rights table UserPower (created, not interpreted by the service).
//
// Passwords: T_pass is written as an argon2id hash string whenever the service writes it. A stored
// value that is not such a string (rows maintained by hand) is compared in constant time as a
// plain value, so existing accounts keep working.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/mysql.h"
#include "db/page.h"
#include "db/schema.h"
#include "db/named_lock.h"
#include "db/table.h"
#include "util/json_fwd.h"
#include "util/result.h"
#include "util/time.h"
#include "util/work_gate.h"

namespace account {

struct Admin {
  int64_t Id = 0;
  std::string T_uuid;
  int32_t T_power = 0;
  std::string T_name, T_user, T_pass;
  int32_t T_State = 0;  // 1 = may log in
  util::Time CreateTime, UpdateTime;
};

struct User {
  int64_t Id = 0;
  std::string T_uuid;
  int32_t T_power = 0;
  std::string T_name, T_user, T_pass, T_passstr;
  int32_t T_State = 0;
  util::Time CreateTime, UpdateTime;
};

struct UserPower {
  int64_t Id = 0;
  std::string T_name;
  int32_t Logs_Sys_r = 0;
  int32_t Logs_User_r = 0;
  int32_t T_State = 0;
  util::Time CreateTime, UpdateTime;
};

const db::Table<Admin>& AdminTable();
const db::Table<User>& UserTable();
const db::Table<UserPower>& UserPowerTable();

// Registration with the schema registry, one call per table (start-up order: Admin, UserPower,
// token store, User).
void RegisterAdmin(db::Registry& registry);
void RegisterUserPower(db::Registry& registry);
void RegisterUser(db::Registry& registry);

// One entry of a user list as replies show it: no Id, no T_pass, no times; {T_uuid, T_power,
// T_name, T_user, T_passstr, T_State} in this order.
util::Json User_R_Json(const User& u);

// Password storage: an argon2id hash string ("$argon2id$v=19$m=19456,t=2,p=1$..."), empty when
// hashing failed. Hashes stored earlier with other parameters keep verifying: the parameters are
// read from the stored text.
inline constexpr unsigned long long kHashPasses = 2;
inline constexpr size_t kHashMemoryBytes = size_t{19} * 1024 * 1024;
std::string HashPassword(const std::string& plain);
// The same inside a slot of the password gate (waits for one as long as it takes).
std::string HashPassword(util::WorkGate& password_checks, const std::string& plain);
// Stored value starting with "$argon2": hash verification; anything else: equality in a time that
// depends on neither value's content or length.
bool PasswordMatches(const std::string& stored, const std::string& given);
// A stored hash that is not argon2id at today's parameters (kHashPasses, kHashMemoryBytes).
bool NeedsRehash(const std::string& stored);

// A password checked again for an action of a verified caller (a signature, a reopening), as a
// login checks it: inside one slot of the password gate, against a dummy hash when the stored
// value is not one, so every check costs the same. Ok when the password matches; kRefused when it
// does not (an empty stored value never matches); kBusy when every slot was taken and the wait was
// refused (nothing checked).
util::Status Check_Password(util::WorkGate& password_checks, const std::string& stored, const std::string& given);

// Administrators: kNotFound when there is no such row, kConnection when the read failed.
util::Result<Admin> Read_Admin_ByT_uuid(db::Pool& pool, const std::string& T_uuid);
// The administrator with this account name, this password and T_State 1; failures printed on the
// standard output (never the password). Every check computes at least one hash (against a dummy
// hash of today's parameters when the name has no stored hash), so an unknown name, a known name
// with a wrong password and a row kept in plain form all take the same time. kNotFound: the
// password was checked and no account matched; kBusy: every password-hash slot was taken and the
// wait was refused, nothing checked (the login is answered 503); kConnection: the account rows
// could not be read. A matching hash stored at older parameters is replaced by one of today's.
util::Result<Admin> Read_Admin_verification(db::Pool& pool, util::WorkGate& password_checks, const std::string& T_user,
                                            const std::string& T_pass);

// Users (kNotFound and kConnection as for administrators).
util::Result<User> Read_User_ByT_uuid(db::Pool& pool, const std::string& T_uuid);
// The user with this account name and password, whatever the state; failures and the new hash as
// for administrators.
util::Result<User> Read_User_verification(db::Pool& pool, util::WorkGate& password_checks, const std::string& T_user,
                                          const std::string& T_pass);
util::Result<User> Read_User(db::Pool& pool, const std::string& T_uuid);
util::Result<User> Read_User_ById(db::Pool& pool, int64_t id);

// How long an add waits for another add of the same account name (trying again every few
// milliseconds, holding no connection in between).
inline constexpr int kAccountNameLockWaitSeconds = 10;

// The server-wide lock on one account name of table ("User" or "Admin"), taken on one leased
// connection: the duplicate test and the insert of an add run on lock->conn() while it is held, so
// of two concurrent adds of one name exactly one inserts. Names that the column's equality test
// calls equal ("Bob", "bob", "bob ") share the lock, named within database (the service's own).
// The connection is leased from the locks' pool. Check held() before use.
std::unique_ptr<db::NamedLock> LockAccountName(db::Locks& locks, const std::string& database,
                                               const std::string& table, const std::string& T_user);

// Gives r a fresh uuid (set in r.T_uuid), refuses an account name another user has, inserts r as
// it is (T_pass must already be in its stored form), all under the account name's lock. The new
// Id; kRefused for a duplicate account name, kBusy when the name's lock was not had (held past
// the wait, or its name not to be had from the database), kConnection when the database could not
// tell or the insert failed.
util::Result<int64_t> Add_User(db::Locks& locks, const std::string& database, User& r);
// Deletes by Id; ok also when no row matched, kConnection when the statement failed.
util::Status Delete_User(db::Pool& pool, const User& v);
// Writes the named fields (plus UpdateTime) of m to the row with m's Id; kConnection when the
// statement failed.
util::Status Update_User(db::Pool& pool, User& m, const std::vector<std::string>& cols);

// list empty: the page has no rows (served as null).
using UserListPage = db::Page<User>;
// Users whose T_name or T_user contains T_name (case-insensitive), newest first, paged;
// kConnection when the page or its count could not be read in full.
util::Result<UserListPage> Read_User_List(db::Pool& pool, const std::string& T_name, int64_t page,
                                          int64_t page_z);

}  // namespace account

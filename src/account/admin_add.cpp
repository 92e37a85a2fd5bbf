#include "account/admin_add.h"

#include "db/mapper.h"
#include "util/random.h"

namespace account {

util::Result<Admin> AddAdmin(util::WorkGate& password_checks, db::Locks& locks, const std::string& database,
                             const std::string& T_user, const std::string& T_name, const std::string& password) {
  Admin a;
  a.T_user = T_user;
  a.T_name = T_name;
  a.T_State = 1;
  a.T_pass = HashPassword(password_checks, password);  // before the lock: hashing is slow on purpose
  if (a.T_pass.empty()) return util::Fail(util::Failure::kBusy, "password not hashed");

  // Test and insert under the account name's lock, so two runs for one name add one row.
  const auto lock = LockAccountName(locks, database, "Admin", T_user);
  if (!lock->held()) return util::Fail(util::Failure::kBusy, "account name lock not had");
  db::Conn& conn = lock->conn();
  const auto same_name = db::Count(conn, AdminTable(), db::Cond::Eq("T_user", T_user));
  if (!same_name) return util::Fail(util::Failure::kConnection, "account name not tested");
  if (*same_name > 0) return util::Fail(util::Failure::kRefused, "account name taken");
  for (;;) {
    a.T_uuid = util::NewUuid();
    const auto taken = db::Count(conn, AdminTable(), db::Cond::Eq("T_uuid", a.T_uuid));
    if (!taken) return util::Fail(util::Failure::kConnection, "uuid not tested");
    if (*taken == 0) break;
  }
  if (!db::Insert(conn, AdminTable(), a)) return util::Fail(util::Failure::kConnection, "insert failed");
  return a;
}

}  // namespace account

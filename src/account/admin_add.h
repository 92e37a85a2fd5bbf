#pragma once
// Creating an administrator (T_State 1, a fresh uuid, the hashed password); the operator's
// command for it is app/admin_add_command.h.
#include <string>

#include "account/account_model.h"
#include "util/result.h"

namespace account {

// Inserts the administrator (password hashed) unless another administrator has the account name,
// and answers the new row (T_pass hashed). kRefused: another administrator has the name (nothing
// changed); kBusy: the password could not be hashed or the name's lock was not had (as for
// Add_User); kConnection: the database could not tell or the insert failed.
// The password is hashed in a slot of password_checks; the account name's lock (named within
// database) is taken with locks.
util::Result<Admin> AddAdmin(util::WorkGate& password_checks, db::Locks& locks, const std::string& database,
                             const std::string& T_user, const std::string& T_name, const std::string& password);

}  // namespace account

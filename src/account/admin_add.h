#pragma once
// Creating an administrator (T_State 1, a fresh uuid, the hashed password); the operator's
// command for it is app/admin_add_command.h.
#include <string>

#include "account/account_model.h"

namespace account {

enum class AddAdminResult { Ok, Duplicate, Failed };

// Inserts the administrator (password hashed) unless another administrator has the account name.
// On Ok, out holds the new row (T_pass hashed).
// The password is hashed in a slot of password_checks; the account name's lock (named within
// database) is taken with locks.
AddAdminResult AddAdmin(util::WorkGate& password_checks, db::Locks& locks, const std::string& database,
                        const std::string& T_user, const std::string& T_name, const std::string& password,
                        Admin& out);

}  // namespace account

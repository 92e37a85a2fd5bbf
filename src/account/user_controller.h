#pragma once
// /User/List, /User/Add, /User/Up, /User/Del: user management by administrators. Every change is
// followed by one operation-log row (class "用户管理") naming the acting administrator; the logged
// record never carries a password field.
#include "http/message.h"

#include <string>

#include "account/route.h"
#include "db/mysql.h"
#include "db/named_lock.h"
#include "util/work_gate.h"

namespace account {

class UserController {
 public:
  // database: the service's own, in which the account-name locks are named.
  UserController(db::Pool& pool, db::Locks& locks, std::string database, util::WorkGate& password_checks)
      : pool_(pool), locks_(locks), database_(std::move(database)), password_checks_(password_checks) {}

  account::AdminRoute List, Add, Up, Del;

 private:
  db::Pool& pool_;
  db::Locks& locks_;
  const std::string database_;
  util::WorkGate& password_checks_;
};

}  // namespace account

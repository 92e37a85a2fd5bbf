#pragma once
// Failed logins are counted in Redis (so every instance sees the same counts), per account name
// and client address and per client address across names, each over a window that starts at its
// first failure (Login_FailureWindow seconds). Once a count reaches its bound (Login_FailuresPerName,
// Login_FailuresPerAddress; 0 = not counted), further logins it covers are refused before any
// password is checked, with the same reply as a wrong password. A name throttled from one address
// stays open to every other address, so nobody can lock a user out from afar. A success clears its
// own name-and-address count. When Redis cannot be reached nothing is refused.
#include <string>

#include "cache/record_cache.h"
#include "core/config.h"
#include "db/mysql.h"
#include "http/client_address.h"
#include "util/work_gate.h"

namespace account {

// What checking a password the way a login does needs beside the account rows and the pool: the
// failed-login counts and their bounds, the proxies that name the client, and the gate of the
// password hashes.
struct LoginChecks {
  cache::RecordCache& login_failures;
  const core::Config& config;
  const http::TrustedProxies& trusted_proxies;
  util::WorkGate& password_checks;
};

class LoginThrottle {
 public:
  // kind: the account table the login checks ("Admin" or "User"); name: the account name as sent;
  // address: the client's address (http::ClientAddress).
  // The counts live in login_failures; the start of a throttle is written to the system log on
  // pool; the bounds and the window come from config.
  LoginThrottle(db::Pool& pool, cache::RecordCache& login_failures, const core::Config& config, std::string kind,
                const std::string& name, std::string address);

  // A count covering this login has reached its bound.
  bool Refused();
  // The password did not match: counts the failure; the failure that reaches a bound writes the
  // start of the throttle to the system log (name and address, never the password).
  void Failed();
  // The login succeeded: its name-and-address count starts again from 0.
  void Succeeded();

  // The counter keys (within the login-failure cache, redis_LoginFail).
  const std::string& name_key() const { return name_key_; }
  const std::string& address_key() const { return address_key_; }

 private:
  db::Pool& pool_;
  cache::RecordCache& failures_;
  const core::Config& config_;
  std::string kind_, name_, address_;
  std::string name_key_, address_key_;
};

}  // namespace account

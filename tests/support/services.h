#pragma once
// The real MariaDB and Redis that scripts/test.sh started (addresses and credentials in
// KEM_MYSQL_* / KEM_REDIS_*) and a fresh database per fixture. Apart from test_env.h so that tests
// of the lower layers reach them without linking the whole service.
#include <string>

#include "core/config.h"
#include "db/mysql.h"

namespace testenv {

struct Services {
  std::string mysql_addr, mysql_user, mysql_password;
  std::string redis_addr, redis_password;
};
// From the environment; aborts the test binary with a clear message when they are not set.
const Services& GetServices();

// Connection settings for the test MariaDB itself (no database chosen).
db::ConnConfig ServerConnConfig();

// Drops database db_name and creates it empty (utf8mb4) on the test MariaDB. False with the cause
// in *error.
bool RecreateDatabase(const std::string& db_name, std::string* error);

// Drops and creates database db_name; returns settings pointing at it and at Redis database
// redis_db (which is flushed). Every test binary uses its own names so they can run in parallel.
core::Config FreshConfig(const std::string& db_name, int redis_db);

}  // namespace testenv

/*
 * Gives tests the addresses of the external database and Redis and a clean state in both.
 * GetServices reads the environment, and the other functions build on it: FreshConfig fills in the
 * settings, recreates the database and flushes Redis before returning. Missing addresses or a
 * failed recreation end the whole test binary, while RecreateDatabase itself only reports its
 * failure.
 */
#include "support/services.h"

#include <cstdio>
#include <cstdlib>

#include "cache/redis.h"
#include "db/driver.h"

namespace testenv {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

const Services& GetServices() {
  // Initialised once, on the first call, even with several threads; later changes to the
  // environment are not seen.
  static const Services s = [] {
    Services s;
    s.mysql_addr = Env("KEM_MYSQL_ADDR");
    s.mysql_user = Env("KEM_MYSQL_USER");
    s.mysql_password = Env("KEM_MYSQL_PASSWORD");
    s.redis_addr = Env("KEM_REDIS_ADDR");
    s.redis_password = Env("KEM_REDIS_PASSWORD");
    // Only the two addresses are required; an unset user or password stays empty.
    if (s.mysql_addr.empty() || s.redis_addr.empty()) {
      std::fprintf(stderr,
                   "KEM_MYSQL_ADDR / KEM_REDIS_ADDR are not set: run the tests through "
                   "scripts/test.sh (or `source .run/env` after scripts/services.sh start)\n");
      std::exit(1);
    }
    return s;
  }();
  return s;
}

// Names no database, so that a connection is possible before the test's own one exists.
db::ConnConfig ServerConnConfig() {
  const Services& s = GetServices();
  db::ConnConfig cc;
  db::SplitHostPort(s.mysql_addr, cc.host, cc.port);
  cc.user = s.mysql_user;
  cc.password = s.mysql_password;
  return cc;
}

bool RecreateDatabase(const std::string& db_name, std::string* error) {
  std::string err;
  db::MysqlPtr conn = db::Connect(ServerConnConfig(), &err);
  if (!conn) {
    *error = "cannot reach MariaDB at " + GetServices().mysql_addr + ": " + err;
    return false;
  }
  const std::string drop = "DROP DATABASE IF EXISTS `" + db_name + "`";
  const std::string create = "CREATE DATABASE `" + db_name + "` CHARACTER SET utf8mb4";
  // A failed drop skips the create, and mysql_error then describes whichever statement failed.
  if (mysql_query(conn.get(), drop.c_str()) != 0 || mysql_query(conn.get(), create.c_str()) != 0) {
    *error = "cannot recreate database " + db_name + ": " + mysql_error(conn.get());
    return false;
  }
  return true;
}

core::Config FreshConfig(const std::string& db_name, int redis_db) {
  const Services& s = GetServices();
  core::Config c;
  c.HTTPPort = "0";
  c.AppName = "kem_test";
  c.MysqlServer_UrlPort = s.mysql_addr;
  c.MysqlServer_Database = db_name;
  c.MysqlServer_Username = s.mysql_user;
  c.MysqlServer_Password = s.mysql_password;
  c.MysqlServer_MaxIdleConnections = 4;
  c.MysqlServer_MaxOpenConnections = 16;
  c.Redis_address = s.redis_addr;
  c.Redis_password = s.redis_password;
  c.Redis_dbNum = std::to_string(redis_db);
  c.Qiniu_AccessKey = "test-ak";
  c.Qiniu_SecretKey = "test-sk";
  c.Qiniu_BUCKET = "kem";
  c.Qiniu_UcHost = "http://127.0.0.1:1";

  std::string err;
  if (!RecreateDatabase(db_name, &err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    std::exit(1);
  }

  cache::Redis redis(s.redis_addr, s.redis_password, redis_db);
  // Clears only the selected database number, so binaries using other numbers keep their keys.
  redis.Command({"FLUSHDB"});
  return c;
}

}  // namespace testenv

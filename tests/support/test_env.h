#pragma once
// Integration fixtures: the real MariaDB and Redis that scripts/test.sh started (addresses and
// credentials in KEM_MYSQL_* / KEM_REDIS_*), a fresh database per fixture, and the real server on
// a free loopback port.
#include <httplib.h>

#include <memory>
#include <string>

#include "app/context.h"
#include "cache/redis.h"
#include "db/mysql.h"
#include "http/server.h"
#include "util/json.h"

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

// A running service against a fresh, synced database.
class TestServer {
 public:
  TestServer(const std::string& db_name, int redis_db);
  // The same with settings of the caller's own (from FreshConfig, then changed).
  explicit TestServer(core::Config config);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  app::Context& ctx() { return *ctx_; }
  int port() const { return port_; }
  std::unique_ptr<httplib::Client> Client() const;

  // POSTs a URL-encoded form and parses the JSON reply (discarded JSON when the body is not JSON).
  util::Json Post(const std::string& path, const httplib::Params& params = {},
                  const std::string& cookie_token = "") const;
  // The same with GET and a query string.
  util::Json Get(const std::string& path, const httplib::Params& params = {}) const;

  // Direct Redis access to the fixture's database (through the same settings as the service), for
  // checking keys and lifetimes.
  cache::Redis& redis() { return *redis_; }
  // Empties every table of the fixture's database and the Redis database (schema stays).
  void Reset();

 private:
  std::unique_ptr<app::Context> ctx_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  int port_ = 0;
  std::unique_ptr<cache::Redis> redis_;
};

}  // namespace testenv

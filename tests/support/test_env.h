#pragma once
// Integration fixtures: the real server on a free loopback port against a fresh database of the
// test MariaDB and Redis (support/services.h).
#include <httplib.h>

#include <memory>
#include <string>

#include "app/context.h"
#include "cache/redis.h"
#include "db/mysql.h"
#include "http/server.h"
#include "support/services.h"
#include "util/json.h"

namespace testenv {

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

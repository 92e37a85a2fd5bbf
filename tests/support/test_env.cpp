/*
 * Runs the service inside the test process and reaches it over real HTTP. The constructor fills
 * the context, binds the routes, opens the database and creates the tables before the server
 * starts, so the first request finds a complete schema. A failure on the way exits the whole
 * binary, not just one test. Tests then use Post and Get, look at Redis directly, and call Reset
 * to begin again with empty tables while the server keeps running.
 */
#include "support/test_env.h"

#include <cstdio>
#include <cstdlib>

#include "app/startup.h"
#include "db/driver.h"
#include "db/mapper.h"
#include "logs/println.h"
#include "ops/ops_controller.h"
#include "task/origin.h"
#include "task/signoff.h"
#include "util/json.h"

namespace testenv {

TestServer::TestServer(const std::string& db_name, int redis_db) : TestServer(FreshConfig(db_name, redis_db)) {}

TestServer::TestServer(core::Config config) {
  ctx_ = std::make_unique<app::Context>();
  ctx_->config = std::move(config);
  // Read from the context, because the parameter has been moved from by now.
  const std::string& db_name = ctx_->config.MysqlServer_Database;
  ctx_->view_dir = std::string(KEM_SOURCE_DIR) + "/views";
  ctx_->console_dir = std::string(KEM_SOURCE_DIR) + "/console";
  logs::Init("logs/Mqtt/Mqtt.log");
  app::InitAreas(*ctx_, false);
  app::BindRoutes(router_, *ctx_);
  if (!app::OpenDatabase(*ctx_)) {
    std::fprintf(stderr, "cannot open the test database %s\n", db_name.c_str());
    std::exit(1);
  }
  const auto report = db::SyncSchema(ctx_->db(), ctx_->registry);
  // These tables are created apart from the registry's schema sync, which is why Reset also
  // empties them separately.
  if (!report.ok || !task::Create_TaskDataOrigin(ctx_->db()) || !task::Create_SignOffTables(ctx_->db())) {
    std::fprintf(stderr, "schema sync failed for %s\n", db_name.c_str());
    std::exit(1);
  }
  http::ServerOptions opts = app::ServerOptionsFor(ctx_->config);
  opts.threads = 8;
  ops::ObserveRequests(ctx_->metrics, opts);
  server_ = std::make_unique<http::Server>(router_, opts);
  ops::AddServerGauges(ctx_->metrics.get(), *server_);
  std::string err;
  // Port 0 lets the kernel choose, so the real number can be read only after Listen has succeeded.
  if (!server_->Listen("127.0.0.1", 0, &err)) {
    std::fprintf(stderr, "test server cannot listen: %s\n", err.c_str());
    std::exit(1);
  }
  port_ = server_->port();
  server_->Start();
  const core::Config& c = ctx_->config;
  int redis_db = 0;
  core::ParseConfigInt(c.Redis_dbNum, redis_db);
  redis_ = std::make_unique<cache::Redis>(c.Redis_address, c.Redis_password, redis_db, cache::kRedisTimeout,
                                          cache::ParseSentinels(c.Redis_sentinels, c.Redis_master_name));
}

// Stops the server while all members still exist. They are then destroyed in reverse order of
// declaration, the server before the router and context it was built on.
TestServer::~TestServer() { server_->Stop(std::chrono::seconds(30)); }

std::unique_ptr<httplib::Client> TestServer::Client() const {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
  c->set_read_timeout(120, 0);
  return c;
}

util::Json TestServer::Post(const std::string& path, const httplib::Params& params,
                            const std::string& cookie_token) const {
  auto c = Client();
  httplib::Headers headers;
  // The token travels as a cookie here, not as a form parameter.
  if (!cookie_token.empty()) headers.emplace("Cookie", "User_tokey=" + cookie_token);
  auto res = c->Post(path.c_str(), headers, params);
  if (!res) return util::Json::value_t::discarded;
  return util::Json::parse(res->body, nullptr, false);
}

util::Json TestServer::Get(const std::string& path, const httplib::Params& params) const {
  auto c = Client();
  auto res = c->Get(path.c_str(), params, httplib::Headers{});
  if (!res) return util::Json::value_t::discarded;
  return util::Json::parse(res->body, nullptr, false);
}

void TestServer::Reset() {
  // TRUNCATE also restarts auto-increment counters, so ids begin again after a reset.
  for (const auto& t : ctx_->registry.tables()) db::Exec(ctx_->db(), "TRUNCATE TABLE `" + t.name + "`", {});
  db::Exec(ctx_->db(), std::string("TRUNCATE TABLE `") + task::kTaskDataOriginTable + "`", {});
  for (const auto& t : task::SignOffTableNames()) db::Exec(ctx_->db(), "TRUNCATE TABLE `" + t + "`", {});
  redis_->Command({"FLUSHDB"});
}

}  // namespace testenv

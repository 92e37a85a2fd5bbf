/*
 * Takes the process from a configuration path to a serving HTTP server and back down to an exit
 * status. RunService drives the sequence around one Context on its stack, which the other
 * functions fill with caches, pool, locks and metrics. InitAreas runs before BindRoutes, which
 * hands controllers what it prepared. The database is opened only after binding, on the same pool
 * the controllers refer to, and listening starts after that.
 */
#include "app/startup.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/routes.h"
#include "db/schema.h"
#include "http/params.h"
#include "logs/println.h"
#include "oplog/oplog_model.h"
#include "ops/ops_controller.h"
#include "task/origin.h"
#include "task/signoff.h"

namespace app {
namespace {

// Longest wait of a login for a free password-hash slot before it is answered 503.
constexpr std::chrono::seconds kLoginMaxWait{10};

}  // namespace

// RunService passes false because it has already opened the same log file with the configured size
// limits.
void InitAreas(Context& ctx, bool open_logger) {
  if (open_logger) logs::Init("logs/Mqtt/Mqtt.log");
  const core::Config& c = ctx.config;
  // A positive Login_HashSlots is used as it is, so 4 gives 4 slots; zero or less takes
  // util::CoresLessOne().
  ctx.password_checks.Configure(c.Login_HashSlots > 0 ? c.Login_HashSlots : util::CoresLessOne(),
                                c.Login_QueueLength, kLoginMaxWait);
  // Comparing the two emptiness tests acts as an exclusive or: both set or both empty passes
  // silently.
  if (c.Redis_sentinels.empty() != c.Redis_master_name.empty())
    logs::Println("Redis_sentinels and Redis_master_name go together; only one is set, so Redis_address is used");
  ctx.long_work.Configure(core::LongWorkConnections(c), core::LongWorkQueueLength(c));
  std::vector<std::string> rejected;
  ctx.trusted_proxies = http::TrustedProxies(c.HTTPTrustedProxies, &rejected);
  for (const auto& r : rejected) logs::Println("HTTPTrustedProxies: not an address or network, ignored:", r);
  RegisterAreas(ctx);
}

void BindRoutes(http::Router& router, Context& ctx) {
  MakePool(ctx);
  BindAreaRoutes(router, ctx);
  const core::Config& c = ctx.config;
  // MakeMetrics receives the path list as it stands at this call, so the routes must be bound
  // first.
  ctx.metrics = ops::MakeMetrics(
      router.paths(),
      ops::MetricsSources{*ctx.pool,
                          *ctx.locks,
                          {&ctx.tokens, &ctx.devices, &ctx.device_class_lists, &ctx.tasks, &ctx.login_failures},
                          ctx.long_work,
                          cache::ParseSentinels(c.Redis_sentinels, c.Redis_master_name).enabled()});
}

// RunService gets here twice, through BindRoutes and OpenDatabase; without the early return the
// second call would destroy the pool the controllers refer to.
void MakePool(Context& ctx) {
  if (ctx.pool) return;
  const core::Config& c = ctx.config;
  db::ConnConfig cc;
  db::SplitHostPort(c.MysqlServer_UrlPort, cc.host, cc.port);
  cc.user = c.MysqlServer_Username;
  cc.password = c.MysqlServer_Password;
  cc.database = c.MysqlServer_Database;
  ctx.pool = std::make_unique<db::Pool>(cc, c.MysqlServer_MaxIdleConnections,
                                        c.MysqlServer_MaxOpenConnections);
  ctx.locks = std::make_unique<db::Locks>(*ctx.pool, db::LeaseTimes{c.Lock_LeaseSeconds, c.Lock_RenewSeconds});
}

bool OpenDatabase(Context& ctx) {
  MakePool(ctx);
  std::string err;
  if (!ctx.pool->Open(&err)) {
    logs::Println("register database", core::DataSourceForLog(ctx.config), err);
    return false;
  }
  return true;
}

// AppName kem with HTTPPort 8080 gives kem8080.
std::string ServerName(const core::Config& c) { return c.AppName + c.HTTPPort; }

// Returns 1 when the database cannot be opened or the port cannot be listened on, and 0 after a
// requested stop, even one that outlasts the grace period.
int RunService(const std::string& conf_path) {
  Context ctx;
  ctx.config = core::LoadConfig(conf_path);
  logs::FileLimits limits;
  // The cast comes first so the product is computed in size_t: 2048 MB is 2147483648 bytes, one
  // more than a 32-bit int holds.
  limits.max_file_bytes = static_cast<size_t>(ctx.config.Log_MaxFileMB) * 1024 * 1024;
  limits.max_files = static_cast<size_t>(ctx.config.Log_MaxFiles);
  logs::Init("logs/Mqtt/Mqtt.log", limits);  // missing or malformed keys take their defaults silently
  InitAreas(ctx, false);

  http::Router router;
  BindRoutes(router, ctx);

  logs::EchoNow("linux\n");

  if (!OpenDatabase(ctx)) {
    logs::Trace("kem_server: cannot use the database at " + std::string(ctx.config.MysqlServer_UrlPort.c_str()) +
                "; not starting\n");
    return 1;
  }
  db::SyncSchema(ctx.db(), ctx.registry);  // a failed statement stops the sync; start-up goes on
  // Keyed on two columns, which the record tables of the sync do not declare: created on its own.
  if (!task::Create_TaskDataOrigin(ctx.db())) logs::Println("table TaskDataOrigin could not be created");
  if (!task::Create_SignOffTables(ctx.db())) logs::Println("the sign-off tables could not be created");

  const int port = static_cast<int>(http::ParseInt(ctx.config.HTTPPort).value);
  http::ServerOptions opts = ServerOptionsFor(ctx.config);
  // Must follow BindRoutes, which sets ctx.metrics, and precede the Server constructor, which
  // takes opts.
  ops::ObserveRequests(ctx.metrics, opts);
  http::Server server(router, opts);
  ops::AddServerGauges(ctx.metrics.get(), server);
  std::string err;
  if (!server.Listen("0.0.0.0", port, &err)) {
    logs::Println("http server cannot listen on port", port, err);
    return 1;
  }
  logs::Println("http server Running on http://:" + std::to_string(port));
  server.Start();

  // SIGINT / SIGTERM: stop accepting, let running requests finish, close the pools, exit 0.
  server.WaitForStopRequest();
  logs::Println("http server stopping");
  const bool clean = server.Stop(std::chrono::seconds(30));
  if (!clean) {
    // A handler is still blocked after the grace period: end without tearing down what it uses.
    logs::Println("http server stopped with requests still running");
    // _Exit runs no destructors or atexit handlers, so the log is flushed explicitly.
    logs::Flush();
    std::_Exit(0);
  }
  // The locks were built on the pool, so they are released before it.
  ctx.locks.reset();
  ctx.pool.reset();
  logs::Println("http server stopped");
  return 0;
}

http::ServerOptions ServerOptionsFor(const core::Config& c) {
  http::ServerOptions opts;
  opts.server_name = ServerName(c);
  opts.threads = core::HandlerWorkers(c);
  opts.active_handlers = core::ActiveHandlers(c);
  opts.idle_timeout = std::chrono::seconds(c.HTTPIdleTimeout);
  opts.head_timeout = std::chrono::seconds(c.HTTPHeadTimeout);
  opts.body_timeout = std::chrono::seconds(c.HTTPBodyTimeout);
  opts.max_connections = static_cast<size_t>(c.HTTPMaxConnections);
  return opts;
}

}  // namespace app

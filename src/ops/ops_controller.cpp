/*
 * Answers the operations routes and wires the metrics page to the live parts of the service.
 * MakeMetrics runs first and registers samplers that hold pointers to the pool, locks, caches and
 * long-work share; ObserveRequests and AddServerGauges then attach a server's request callback and
 * its live figures to the same object. Nothing is copied at registration: the numbers are fetched
 * when the Metrics route renders the page, so the sampled objects have to stay alive as long as
 * scrapes can come. The readiness route instead runs its own check, built from the configuration
 * in the constructor.
 */
#include "ops/ops_controller.h"

#include <arpa/inet.h>

#include <cstring>

#include "http/params.h"
#include "http/reply.h"
#include "ops/metrics.h"
#include "util/json.h"
#include "util/time.h"

namespace ops {
namespace {

constexpr const char* kPlain = "text/plain; charset=utf-8";

void Plain(http::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), kPlain);
}

// SplitHostPort fills host and port through its out-parameters; fields of ConnConfig not set here
// keep their defaults.
db::ConnConfig MysqlOf(const core::Config& c) {
  db::ConnConfig cc;
  db::SplitHostPort(c.MysqlServer_UrlPort, cc.host, cc.port);
  cc.user = c.MysqlServer_Username;
  cc.password = c.MysqlServer_Password;
  cc.database = c.MysqlServer_Database;
  return cc;
}

}  // namespace

// Tries the text as IPv4 first, then as IPv6. Text that is neither, an empty string included,
// counts as not loopback, so a restricted metrics page stays closed to it.
bool IsLoopbackPeer(const std::string& address) {
  std::string a = address;
  // Strips the brackets of a form such as "[::1]", which inet_pton does not accept. The size test
  // leaves a bare "[]" as it is, and that then fails to parse.
  if (a.size() > 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, a.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// The sources struct itself may go away after the call: the samplers keep the addresses of the
// objects it refers to and their own copy of the cache list.
std::shared_ptr<Metrics> MakeMetrics(const std::vector<std::string>& routes, const MetricsSources& sources) {
  auto m = std::make_shared<ops::Metrics>(routes);
  db::Pool* pool = &sources.pool;
  // Turns a pointer to a Stats field into a sampler. Each sampler calls GetStats for itself, so
  // two pool figures on one page, such as leased and idle, can come from slightly different
  // moments and need not add up exactly.
  auto pool_stat = [pool](auto field) {
    return [pool, field]() -> double { return static_cast<double>(pool->GetStats().*field); };
  };
  using Stats = db::Pool::Stats;
  const std::string conns_help = "MySQL pool connections, leased to a request or idle in the pool";
  // Both states share one metric name and differ only in the label, so they must carry the same
  // help text; the text format allows one HELP line per name.
  m->AddGauge("kem_mysql_pool_connections", conns_help, {{"state", "leased"}}, pool_stat(&Stats::leased));
  m->AddGauge("kem_mysql_pool_connections", conns_help, {{"state", "idle"}}, pool_stat(&Stats::idle));
  m->AddGauge("kem_mysql_pool_max_open", "Most MySQL connections the pool opens (0 = no cap)", {},
              pool_stat(&Stats::max_open));
  m->AddCounter("kem_mysql_pool_waits_total", "Connection requests that found the MySQL pool full and waited",
                {}, pool_stat(&Stats::waits));
  m->AddCounter("kem_mysql_pool_wait_timeouts_total",
                "Connection requests that gave up after waiting 30 s for the MySQL pool", {},
                pool_stat(&Stats::wait_timeouts));
  m->AddCounter("kem_redis_failures_total", "Redis commands of the record caches that could not reach Redis",
                {}, [caches = sources.caches]() -> double {
                  // Summed as an integer over the caches and converted once at the end; with no
                  // caches the counter reads 0.
                  uint64_t n = 0;
                  for (const auto* cache : caches) n += cache->failures();
                  return static_cast<double>(n);
                });
  const db::Locks* locks = &sources.locks;
  auto lock_stat = [locks](auto field) {
    return [locks, field]() -> double { return static_cast<double>(locks->GetStats().*field); };
  };
  using LockStats = db::Locks::Stats;
  m->AddCounter("kem_lock_waits_total", "Lock takes that found the lock held and waited for it", {},
                lock_stat(&LockStats::waits));
  m->AddCounter("kem_lock_busy_total",
                "Lock takes that gave up because another holder had the lock (answered as busy or refused)", {},
                lock_stat(&LockStats::busy));
  m->AddCounter("kem_lock_takeovers_total",
                "Expired lock leases (their holder stopped renewing them) deleted by a new taker", {},
                lock_stat(&LockStats::takeovers));
  m->AddCounter("kem_lock_leases_lost_total",
                "Leases of locks held here found taken over by another holder when they were to be renewed", {},
                lock_stat(&LockStats::lost));
  // Without sentinels the series is absent from the page rather than shown as a constant 0.
  if (sources.sentinels)
    m->AddCounter("kem_redis_primary_changes_total",
                  "Times the sentinels named a new Redis primary to a record cache (the first answer included)", {},
                  [caches = sources.caches]() -> double {
                    uint64_t n = 0;
                    for (const auto* cache : caches) n += cache->primary_changes();
                    return static_cast<double>(n);
                  });
  // Long work: its share of the pool, what it holds, its queue and the time spent in it.
  const util::WorkBudget* long_work = &sources.long_work;
  // Same pattern as pool_stat: a fresh Snapshot per figure, reduced to one field.
  auto long_stat = [long_work](auto field) {
    return [long_work, field]() -> double { return static_cast<double>(long_work->Snapshot().*field); };
  };
  using Long = util::WorkBudget::Stats;
  m->AddGauge("kem_long_work_connections", "MySQL connections of the long-work share: its size, and those held now",
              {{"state", "share"}}, long_stat(&Long::units));
  m->AddGauge("kem_long_work_connections", "MySQL connections of the long-work share: its size, and those held now",
              {{"state", "held"}}, long_stat(&Long::in_use));
  m->AddGauge("kem_long_work_queue_length", "Long requests (exports, extraction, check, statistics, fill) waiting now",
              {}, long_stat(&Long::waiting));
  m->AddGauge("kem_long_work_queue_bound", "Long requests that may wait; further ones are answered 503", {},
              long_stat(&Long::queue_length));
  m->AddGauge("kem_long_work_queue_peak", "Longest queue of long requests since start", {},
              long_stat(&Long::peak_waiting));
  m->AddCounter("kem_long_work_started_total", "Long requests that got their connection", {},
                long_stat(&Long::entered));
  m->AddCounter("kem_long_work_waits_total", "Long requests that queued before they got their connection", {},
                long_stat(&Long::waited));
  m->AddCounter("kem_long_work_wait_seconds_total", "Seconds long requests spent queueing, summed", {},
                long_stat(&Long::wait_seconds));
  m->AddCounter("kem_long_work_refused_total", "Long requests answered 503 because the queue was full", {},
                long_stat(&Long::refused));
  return m;
}

// The callback owns a share of the metrics, so they live at least as long as the options or any
// copy of the callback. It replaces an on_request set earlier; with empty metrics that one is left
// in place.
void ObserveRequests(const std::shared_ptr<Metrics>& metrics, http::ServerOptions& opts) {
  std::shared_ptr<Metrics> m = metrics;
  if (!m) return;
  opts.on_request = [m](const std::string& route, int status, double seconds) {
    m->ObserveRequest(route, status, seconds);
  };
}

void AddServerGauges(Metrics* metrics, const http::Server& server) {
  if (!metrics) return;
  const http::ServerStats* st = &server.stats();
  auto read = [st](const std::atomic<int64_t> http::ServerStats::*field) {
    // Relaxed order is enough because each figure is reported on its own and no other data is read
    // on the strength of it.
    return [st, field]() -> double { return static_cast<double>((st->*field).load(std::memory_order_relaxed)); };
  };
  metrics->AddGauge("kem_http_open_connections", "Client connections open now", {},
                    read(&http::ServerStats::open_connections));
  metrics->AddGauge("kem_http_requests_in_flight", "Requests read completely and not yet answered", {},
                    read(&http::ServerStats::requests_in_flight));
  metrics->AddGauge("kem_http_worker_queue_length", "Handler jobs waiting for their turn to run", {},
                    read(&http::ServerStats::worker_queue_length));
  metrics->AddCounter("kem_http_connections_refused_total",
                      "Connections closed at once because the connection cap was reached", {},
                      read(&http::ServerStats::connections_refused));
}

// Both members are references, so the configuration and the caller's shared_ptr must outlive the
// controller. Holding the slot rather than a copy lets metrics stored in it after construction
// show up on the page. The type is written ops::Metrics because inside the class the plain name
// means the route.
OpsController::OpsController(const core::Config& config, const std::shared_ptr<ops::Metrics>& metrics)
    : config_(config), metrics_(metrics) {
  // A database number that does not parse falls back to 0 instead of stopping the start-up.
  const auto db_num = http::ParseInt(config.Redis_dbNum);
  readiness_ = std::make_unique<ReadinessCheck>(MysqlOf(config), config.Redis_address, config.Redis_password,
                                                db_num.ok ? static_cast<int>(db_num.value) : 0,
                                                std::chrono::seconds(1),
                                                cache::ParseSentinels(config.Redis_sentinels, config.Redis_master_name));
}

void OpsController::Healthz(const http::Request&, http::Response& res) { Plain(res, 200, "ok"); }

void OpsController::Readyz(const http::Request&, http::Response& res) {
  // One run supplies both the status code and the body, so the two agree.
  const Readiness r = readiness_->Run();
  Plain(res, r.ready() ? 200 : 503, r.Text());
}

void OpsController::Metrics(const http::Request& req, http::Response& res) {
  // Refused before rendering, so a forbidden request runs none of the samplers.
  if (config_.Metrics_LoopbackOnly && !IsLoopbackPeer(req.remote_addr))
    return Plain(res, 403, "403 forbidden");
  res.status = 200;
  res.set_content(metrics_ ? metrics_->Render() : std::string(),
                  "text/plain; version=0.0.4; charset=utf-8");
}

void OpsController::OpenApi(const http::Request&, http::Response& res) {
  res.status = 200;
  res.set_content(OpenApiYaml(), "application/yaml; charset=utf-8");
}

void OpsController::TimeZone(const http::Request&, http::Response& res) {
  // The offset and the reported moment come from this single reading of the clock, so they match
  // even when the zone changes its offset around the time of the call.
  const util::Time now = util::Time::Now();
  const long offset = util::ToLocal(now.UnixSeconds()).gmt_offset;
  // Offset and Offset_s give the same value as text and in seconds, for example "+08:00" and
  // 28800. Now passes through whole Unix seconds, which drops the fraction.
  http::Send(res, http::Ok(util::Json{{"Zone", util::LocalZoneName()},
                                      {"Offset", util::OffsetText(offset)},
                                      {"Offset_s", offset},
                                      {"Now", util::Time::FromUnixSeconds(now.UnixSeconds()).Rfc3339()}}));
}

}  // namespace ops

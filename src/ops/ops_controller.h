#pragma once
// Operations routes: /healthz, /readyz, /metrics and /openapi.yaml. Plain answers (no envelope,
// no token), and nothing written to the log per call, so load balancers and scrapers may poll
// them as often as they like. Beside them /Service/TimeZone, the service's zone for clients that
// show its wall-clock times (an envelope, no token, nothing logged).
#include <memory>
#include <string>
#include <vector>

#include "cache/record_cache.h"
#include "core/config.h"
#include "db/mysql.h"
#include "db/named_lock.h"
#include "http/route.h"
#include "http/server.h"
#include "ops/health.h"
#include "util/work_budget.h"

namespace ops {

class Metrics;

class OpsController {
 public:
  // Readiness asks the MySQL and Redis servers of config; the metrics page renders the start-up's
  // slot of the metrics, read per scrape (empty: an empty page).
  OpsController(const core::Config& config, const std::shared_ptr<ops::Metrics>& metrics);

  // 200 "ok": the process serves.
  http::OpenRoute Healthz;
  // 200 when MySQL and Redis each answer within 1 s, else 503; the body names each one's state.
  http::OpenRoute Readyz;
  // The Prometheus page; 403 for a peer other than loopback when Metrics_LoopbackOnly is set.
  http::OpenRoute Metrics;
  // The API description (OpenAPI 3.1, YAML) built into the binary.
  http::OpenRoute OpenApi;
  // {200, "ok!", {Zone, Offset ("+08:00"), Offset_s, Now}}: the zone in which the service reads and
  // writes every wall-clock time (readings, windows, list times), its offset from UTC now and the
  // moment of the answer. Zone is "" when the process cannot tell the zone's name.
  http::OpenRoute TimeZone;

 private:
  const core::Config& config_;
  const std::shared_ptr<ops::Metrics>& metrics_;
  std::unique_ptr<ReadinessCheck> readiness_;
};

// What the samplers of the metrics page read; each must outlive every later scrape.
struct MetricsSources {
  db::Pool& pool;
  db::Locks& locks;
  // The record caches, whose Redis failures (and primary changes) are summed.
  std::vector<const cache::RecordCache*> caches;
  const util::WorkBudget& long_work;
  // The caches find their primary through sentinels (Redis_sentinels and Redis_master_name set).
  bool sentinels = false;
};

// The metrics for the given routes, with the samplers of the MySQL pool, the locks, the record
// caches' Redis clients and the long-work share. The serving layer adds its own gauges when it
// starts.
std::shared_ptr<Metrics> MakeMetrics(const std::vector<std::string>& routes, const MetricsSources& sources);

// Counts every request answered by a server built with opts in metrics (nothing when empty).
void ObserveRequests(const std::shared_ptr<Metrics>& metrics, http::ServerOptions& opts);
// Adds a server's live figures (open connections, requests in flight, worker queue, refused
// connections) to metrics (nothing when null). The server must outlive every later scrape.
void AddServerGauges(Metrics* metrics, const http::Server& server);

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses.
bool IsLoopbackPeer(const std::string& address);

// The text of docs/openapi.yaml as built into the program.
const std::string& OpenApiYaml();

}  // namespace ops

#pragma once
// Operations routes: /healthz, /readyz, /metrics and /openapi.yaml. Plain answers (no envelope,
// no token), and nothing written to the log per call, so load balancers and scrapers may poll
// them as often as they like. Beside them /Service/TimeZone, the service's zone for clients that
// show its wall-clock times (an envelope, no token, nothing logged).
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "http/message.h"
#include "http/server.h"
#include "ops/health.h"

namespace ops {

class OpsController {
 public:
  explicit OpsController(core::Context& ctx);

  // 200 "ok": the process serves.
  void Healthz(const http::Request& req, http::Response& res);
  // 200 when MySQL and Redis each answer within 1 s, else 503; the body names each one's state.
  void Readyz(const http::Request& req, http::Response& res);
  // The Prometheus page; 403 for a peer other than loopback when Metrics_LoopbackOnly is set.
  void Metrics(const http::Request& req, http::Response& res);
  // The API description (OpenAPI 3.1, YAML) built into the binary.
  void OpenApi(const http::Request& req, http::Response& res);
  // {200, "ok!", {Zone, Offset ("+08:00"), Offset_s, Now}}: the zone in which the service reads and
  // writes every wall-clock time (readings, windows, list times), its offset from UTC now and the
  // moment of the answer. Zone is "" when the process cannot tell the zone's name.
  void TimeZone(const http::Request& req, http::Response& res);

 private:
  core::Context& ctx_;
  std::unique_ptr<ReadinessCheck> readiness_;
};

// Creates ctx.metrics for the routes of router, with the samplers of the MySQL pool and the
// record caches' Redis clients. The serving layer adds its own gauges when it starts.
void MakeMetrics(core::Context& ctx, const std::vector<std::string>& routes);

// Counts every request answered by a server built with opts in ctx.metrics (made first).
void ObserveRequests(core::Context& ctx, http::ServerOptions& opts);
// Adds a server's live figures (open connections, requests in flight, worker queue, refused
// connections) to ctx.metrics. The server must outlive every later scrape.
void AddServerGauges(core::Context& ctx, const http::Server& server);

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses.
bool IsLoopbackPeer(const std::string& address);

// The text of docs/openapi.yaml as built into the program.
const std::string& OpenApiYaml();

}  // namespace ops

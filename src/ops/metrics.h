#pragma once
// The service's metrics, served in the Prometheus text format at /metrics.
//
// Every label set is bounded: requests are counted under the route as bound (any path outside the
// route table counts under "unknown"), a status code, and an export kind from a fixed list. No
// path, parameter or other caller-chosen text ever becomes a label value.
//
// Counting is thread-safe and cheap (atomic adds after a first lookup per route and code); values
// kept elsewhere (the serving layer's gauges, the MySQL pool, the Redis clients) are read through
// samplers at scrape time.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace prometheus {
class Registry;
class Counter;
class Histogram;
template <typename T>
class Family;
}  // namespace prometheus

namespace ops {

// Label value of requests to paths outside the route table.
inline constexpr std::string_view kUnknownRoute = "unknown";

class Metrics {
 public:
  // routes: the paths of the route table; only these become route labels.
  explicit Metrics(const std::vector<std::string>& routes);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // One answered request: route as bound ("" or any other text outside the table = unknown),
  // HTTP status, seconds from the request head to the reply.
  void ObserveRequest(std::string_view route, int status, double seconds);
  // One finished export: kind "xlsx" or "pdf" (anything else counts as "other"), its duration and
  // the size of the file in bytes.
  void ObserveExport(std::string_view kind, double seconds, uint64_t bytes);
  // One extraction of a class's readings into a task table, and one continuity check.
  void ObserveExtraction(double seconds);
  void ObserveCheck(double seconds);

  // Values read when the page is rendered. A gauge is a level; a counter only grows. Labels are
  // fixed at registration. Register before serving starts; samplers run on the scraping thread.
  using Sampler = std::function<double()>;
  using Labels = std::vector<std::pair<std::string, std::string>>;
  void AddGauge(const std::string& name, const std::string& help, Labels labels, Sampler read);
  void AddCounter(const std::string& name, const std::string& help, Labels labels, Sampler read);

  // The whole page in the Prometheus text exposition format (version 0.0.4).
  std::string Render() const;

 private:
  struct Sampled;
  struct RouteSeries {
    prometheus::Histogram* latency = nullptr;
    std::unordered_map<int, prometheus::Counter*> by_code;
  };
  RouteSeries& Series(std::string_view route);
  void AddSampled(const std::string& name, const std::string& help, bool counter, Labels labels,
                  Sampler read);

  std::shared_ptr<prometheus::Registry> registry_;
  std::unique_ptr<Sampled> sampled_;
  prometheus::Family<prometheus::Counter>* requests_ = nullptr;
  prometheus::Family<prometheus::Histogram>* latency_ = nullptr;
  prometheus::Family<prometheus::Histogram>* export_seconds_ = nullptr;
  prometheus::Family<prometheus::Histogram>* export_bytes_ = nullptr;
  prometheus::Histogram* extraction_seconds_ = nullptr;
  prometheus::Histogram* check_seconds_ = nullptr;

  mutable std::mutex mu_;
  std::unordered_map<std::string, RouteSeries> routes_;  // every route of the table + unknown
};

// Null-safe hooks for code that may run without metrics (tools, tests).
inline void ObserveExport(Metrics* m, std::string_view kind, double seconds, uint64_t bytes) {
  if (m) m->ObserveExport(kind, seconds, bytes);
}
inline void ObserveExtraction(Metrics* m, double seconds) {
  if (m) m->ObserveExtraction(seconds);
}
inline void ObserveCheck(Metrics* m, double seconds) {
  if (m) m->ObserveCheck(seconds);
}

// Seconds since a start point, for the hooks above.
class Stopwatch {
 public:
  Stopwatch();
  double Seconds() const;

 private:
  int64_t start_ns_;
};

}  // namespace ops

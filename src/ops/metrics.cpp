/*
 * Collects measurements and renders them as Prometheus text. Values come by two paths: the Observe
 * methods push into counters and histograms held by registry_, while AddGauge and AddCounter
 * register callbacks that are read when Render runs. mu_ guards the route table and the callbacks;
 * the Prometheus objects do their own locking. Route and kind labels are held to fixed sets, so
 * requests for arbitrary paths cannot add series without end.
 */
#include "ops/metrics.h"

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <chrono>
#include <iterator>

namespace ops {
namespace {

// Request latency: from a millisecond up to the longest exports.
const prometheus::Histogram::BucketBoundaries kLatencyBuckets = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
// Exports, extractions and checks run from a fraction of a second to minutes.
const prometheus::Histogram::BucketBoundaries kJobBuckets = {
    0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600};
// Export sizes: 1 KiB to 256 MiB in steps of four.
const prometheus::Histogram::BucketBoundaries kSizeBuckets = {
    1024.0, 4096.0, 16384.0, 65536.0, 262144.0, 1048576.0, 4194304.0, 16777216.0, 67108864.0,
    268435456.0};

// Other kinds share one label, so "csv" becomes "other" and callers cannot multiply the series.
std::string_view ExportKind(std::string_view kind) {
  if (kind == "xlsx" || kind == "pdf") return kind;
  return "other";
}

}  // namespace

// Values owned elsewhere, turned into metric families at scrape time.
struct Metrics::Sampled {
  struct Series {
    std::vector<prometheus::ClientMetric::Label> labels;
    Sampler read;
  };
  struct FamilyDef {
    std::string name, help;
    bool counter = false;
    std::vector<Series> series;
  };
  std::vector<FamilyDef> families;

  // Render calls this with mu_ held, so a slow sampler holds up ObserveRequest too, and a sampler
  // must not call methods here that lock mu_.
  std::vector<prometheus::MetricFamily> Collect() const {
    std::vector<prometheus::MetricFamily> out;
    for (const auto& f : families) {
      prometheus::MetricFamily mf;
      mf.name = f.name;
      mf.help = f.help;
      mf.type = f.counter ? prometheus::MetricType::Counter : prometheus::MetricType::Gauge;
      for (const auto& s : f.series) {
        prometheus::ClientMetric cm;
        cm.label = s.labels;
        // A series without a callback reads as 0.
        const double v = s.read ? s.read() : 0.0;
        if (f.counter) cm.counter.value = v;
        else cm.gauge.value = v;
        mf.metric.push_back(std::move(cm));
      }
      out.push_back(std::move(mf));
    }
    return out;
  }
};

Metrics::Metrics(const std::vector<std::string>& routes)
    : registry_(std::make_shared<prometheus::Registry>()), sampled_(std::make_unique<Sampled>()) {
  requests_ = &prometheus::BuildCounter()
                   .Name("kem_http_requests_total")
                   .Help("HTTP requests answered, by route as bound (unknown for paths outside the route table) and status code")
                   .Register(*registry_);
  latency_ = &prometheus::BuildHistogram()
                  .Name("kem_http_request_duration_seconds")
                  .Help("Time from a request's head to its reply, by route")
                  .Register(*registry_);
  export_seconds_ = &prometheus::BuildHistogram()
                         .Name("kem_export_duration_seconds")
                         .Help("Duration of finished task data exports, by kind (xlsx, pdf)")
                         .Register(*registry_);
  export_bytes_ = &prometheus::BuildHistogram()
                       .Name("kem_export_size_bytes")
                       .Help("Size of the files of finished task data exports, by kind (xlsx, pdf)")
                       .Register(*registry_);
  // A single histogram without labels, so the pointer is to the metric itself and not to its
  // family.
  extraction_seconds_ = &prometheus::BuildHistogram()
                             .Name("kem_extraction_duration_seconds")
                             .Help("Duration of extractions of a class's readings into a task table")
                             .Register(*registry_)
                             .Add({}, kJobBuckets);
  check_seconds_ = &prometheus::BuildHistogram()
                        .Name("kem_check_duration_seconds")
                        .Help("Duration of continuity checks of a task's series")
                        .Register(*registry_)
                        .Add({}, kJobBuckets);
  // Made ahead, so both kinds show up with zero counts before the first export; "other" appears
  // when first observed.
  for (const std::string_view kind : {"xlsx", "pdf"}) {
    export_seconds_->Add({{"kind", std::string(kind)}}, kJobBuckets);
    export_bytes_->Add({{"kind", std::string(kind)}}, kSizeBuckets);
  }

  // Every series that can exist is made now, so the set of labels is fixed from the start.
  std::vector<std::string> all = routes;
  all.emplace_back(kUnknownRoute);
  for (const auto& r : all) {
    // A route listed twice keeps its first entry.
    if (routes_.count(r)) continue;
    RouteSeries& s = routes_[r];
    // Only latency is made here; the counter for a status code is added when ObserveRequest first
    // sees that code on the route.
    s.latency = &latency_->Add({{"route", r}}, kLatencyBuckets);
  }
}

Metrics::~Metrics() = default;

// Looks up without inserting: a route that was not given to the constructor gets the shared
// unknown entry, which the constructor must therefore have made.
Metrics::RouteSeries& Metrics::Series(std::string_view route) {
  // Called with mu_ held.
  auto it = routes_.find(std::string(route));
  if (it == routes_.end()) it = routes_.find(std::string(kUnknownRoute));
  return it->second;
}

// Counts one reply and records its duration. mu_ covers only finding the two metrics; they are
// updated after it is released, as they are thread-safe themselves.
void Metrics::ObserveRequest(std::string_view route, int status, double seconds) {
  // Statuses outside 100..599 are not HTTP; they share one label.
  const int code = (status >= 100 && status <= 599) ? status : 0;
  prometheus::Counter* counter = nullptr;
  prometheus::Histogram* latency = nullptr;
  {
    std::lock_guard lock(mu_);
    RouteSeries& s = Series(route);
    latency = s.latency;
    auto& slot = s.by_code[code];
    if (!slot) {
      // Series returns no key, so the route is looked up again; the label must be the unknown one
      // whenever Series fell back, or counter and latency would disagree.
      const auto it = routes_.find(std::string(route));
      const std::string label = it == routes_.end() ? std::string(kUnknownRoute) : it->first;
      // Status 404 gives the label "404"; 700 was turned into 0 above and gives "other".
      slot = &requests_->Add({{"route", label}, {"code", code ? std::to_string(code) : "other"}});
    }
    counter = slot;
  }
  counter->Increment();
  latency->Observe(seconds);
}

// Add returns the existing metric when the labels are already known, so xlsx and pdf reach the
// series made in the constructor. A file of 5000 bytes lands in the size bucket up to 16384.
void Metrics::ObserveExport(std::string_view kind, double seconds, uint64_t bytes) {
  const std::string k(ExportKind(kind));
  export_seconds_->Add({{"kind", k}}, kJobBuckets).Observe(seconds);
  export_bytes_->Add({{"kind", k}}, kSizeBuckets).Observe(static_cast<double>(bytes));
}

void Metrics::ObserveExtraction(double seconds) { extraction_seconds_->Observe(seconds); }
void Metrics::ObserveCheck(double seconds) { check_seconds_->Observe(seconds); }

// Series with the same name share one family, and the first call fixes its help text and type;
// from later calls only labels and read are used.
void Metrics::AddSampled(const std::string& name, const std::string& help, bool counter,
                         Labels labels, Sampler read) {
  std::lock_guard lock(mu_);
  Sampled::FamilyDef* def = nullptr;
  for (auto& f : sampled_->families)
    if (f.name == name) def = &f;
  if (!def) {
    sampled_->families.push_back(Sampled::FamilyDef{name, help, counter, {}});
    def = &sampled_->families.back();
  }
  Sampled::Series s;
  for (auto& [k, v] : labels) s.labels.push_back({k, v});
  s.read = std::move(read);
  def->series.push_back(std::move(s));
}

void Metrics::AddGauge(const std::string& name, const std::string& help, Labels labels, Sampler read) {
  AddSampled(name, help, false, std::move(labels), std::move(read));
}

void Metrics::AddCounter(const std::string& name, const std::string& help, Labels labels,
                         Sampler read) {
  AddSampled(name, help, true, std::move(labels), std::move(read));
}

std::string Metrics::Render() const {
  std::vector<prometheus::MetricFamily> families = registry_->Collect();
  {
    std::lock_guard lock(mu_);
    auto more = sampled_->Collect();
    // Appended without merging, so a sampled name must differ from the names in registry_ to keep
    // one block per family.
    families.insert(families.end(), std::make_move_iterator(more.begin()),
                    std::make_move_iterator(more.end()));
  }
  return prometheus::TextSerializer().Serialize(families);
}

// The clock is steady, so setting the system time does not distort durations.
Stopwatch::Stopwatch()
    : start_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count()) {}

double Stopwatch::Seconds() const {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  // Subtracting as integers before the conversion keeps the precision: 1500000000 ns gives 1.5.
  return static_cast<double>(now - start_ns_) / 1e9;
}

}  // namespace ops

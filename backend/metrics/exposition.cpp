/*
 * Turns the summed counters and the gauge readings of one scrape into Prometheus text.
 * exposition_text wraps both in a Scrape, whose Collect builds the metric families in a fixed
 * order with the small helpers before it, and the text serializer writes them out. Nothing is kept
 * between scrapes, and the numbers arrive already read, so no lock or atomic is needed here.
 * Series get their labels by position: index i of an array of counts goes with index i of its
 * table of names.
 */
#include "backend/metrics/exposition.hpp"

#include <prometheus/client_metric.h>
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <prometheus/metric_type.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <limits>
#include <vector>

namespace greeter::metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Starts with an empty list of series, which the caller fills.
MetricFamily family(std::string name, std::string help, MetricType type) {
  return MetricFamily{std::move(name), std::move(help), type, {}};
}

// The value is a double, which holds whole numbers exactly up to 2^53, so a count loses nothing by
// the conversion before that.
ClientMetric counter(double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric metric;
  metric.label = std::move(labels);
  metric.counter.value = value;
  return metric;
}

MetricFamily gauge(std::string name, std::string help, double value) {
  MetricFamily gauge_family = family(std::move(name), std::move(help), MetricType::Gauge);
  ClientMetric metric;
  metric.gauge.value = value;
  gauge_family.metric.push_back(std::move(metric));
  return gauge_family;
}

// One series per name of the table, labelled `label`.
template <std::size_t kNames>
MetricFamily counters_by(std::string name, std::string help, std::string label,
                         const std::array<std::string_view, kNames>& names,
                         const std::array<std::uint64_t, kNames>& values) {
  MetricFamily counters = family(std::move(name), std::move(help), MetricType::Counter);
  // Counts of 0 are written as well, so that the set of series stays the same from one scrape to
  // the next.
  for (std::size_t i = 0; i < kNames; ++i) {
    counters.metric.push_back(
        counter(static_cast<double>(values[i]), {{label, std::string(names[i])}}));
  }
  return counters;
}

// Turns the counts per bucket into the cumulative ones Prometheus expects, where a bucket holds
// all observations up to its bound. Counts of 3, 2 and 0, then 1 past the last bound, come out as
// 3, 5, 5 and, for +Inf, 6.
template <std::size_t kBuckets>
MetricFamily histogram(std::string name, std::string help,
                       const std::array<double, kBuckets>& bounds,
                       const HistogramTotals<kBuckets>& totals) {
  MetricFamily histogram_family = family(std::move(name), std::move(help), MetricType::Histogram);
  ClientMetric metric;
  metric.histogram.sample_count = totals.count;
  // Read from the tables apart from the buckets: a scrape that falls between the two bumps of
  // observe() can have an observation in the count and not yet in the sum.
  metric.histogram.sample_sum = totals.sum_seconds;
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    cumulative += totals.buckets[i];
    // The bound is in seconds here, while observe() compares nanoseconds made from the same table,
    // so index i is the same bucket in both.
    metric.histogram.bucket.push_back({cumulative, bounds[i]});
  }
  // The total was added up from the same reads as the buckets, the one past the last bound
  // included, so it cannot fall below the bucket before it, even while threads go on counting.
  metric.histogram.bucket.push_back({totals.count, std::numeric_limits<double>::infinity()});
  histogram_family.metric.push_back(std::move(metric));
  return histogram_family;
}

// The families of one scrape, handed to prometheus-cpp's serializer as its collectables hand
// theirs: the counters come from the service's own tables, not from prometheus-cpp's metrics,
// whose shared atomics every thread would bump.
class Scrape final : public prometheus::Collectable {
 public:
  // Keeps references, so both arguments must outlive the object.
  Scrape(const Totals& counted, const Gauges& gauges) : counted_(counted), gauges_(gauges) {}

  std::vector<MetricFamily> Collect() const override {
    std::vector<MetricFamily> families;
    MetricFamily requests =
        family("greeter_requests_total", "Requests answered, by route and status class.",
               MetricType::Counter);
    // The indices are those count_request stores under: the Route value, then 0 for 2xx up to 3
    // for 5xx. A 404 on the greeting is in requests[1][2] and comes out with code "4xx" and route
    // "greeting".
    for (std::size_t route = 0; route < kRouteNames.size(); ++route) {
      for (std::size_t code = 0; code < kStatusClassNames.size(); ++code) {
        requests.metric.push_back(counter(static_cast<double>(counted_.requests[route][code]),
                                          {{"code", std::string(kStatusClassNames[code])},
                                           {"route", std::string(kRouteNames[route])}}));
      }
    }
    families.push_back(std::move(requests));
    families.push_back(
        histogram("greeter_request_duration_seconds",
                  "Time from a request's header to its reply being ready, in seconds.",
                  kRequestBuckets, counted_.request_duration));
    families.push_back(counters_by("greeter_validations_total",
                                   "Ticket validations with the CAS server, by outcome.", "outcome",
                                   kValidationOutcomeNames, counted_.validations));
    families.push_back(histogram("greeter_validation_duration_seconds",
                                 "Time the CAS server took to answer a validation, in seconds.",
                                 kValidationBuckets, counted_.validation_duration));
    families.push_back(counters_by("greeter_logout_notices_total",
                                   "Logout notices from the CAS server, by outcome.", "outcome",
                                   kNoticeOutcomeNames, counted_.notices));
    families.push_back(gauge("greeter_store_up", "1 while the session store answers, else 0.",
                             gauges_.store_up ? 1 : 0));
    families.push_back(gauge("greeter_pending_removals",
                             "Logouts and sign-outs waiting for the session store.",
                             static_cast<double>(gauges_.pending_removals)));
    families.push_back(gauge("greeter_validations_in_flight",
                             "Ticket validations waiting for the CAS server.",
                             static_cast<double>(gauges_.validations_in_flight)));
    families.push_back(gauge("greeter_connections_open", "Client connections open.",
                             static_cast<double>(gauges_.connections_open)));
    families.push_back(gauge("greeter_request_memory_bytes",
                             "Bytes of the request memory budget in use.",
                             static_cast<double>(gauges_.request_memory_bytes)));
    // Left out altogether for a store that cannot tell, since a 0 would read as no sessions.
    if (gauges_.sessions) {
      families.push_back(gauge("greeter_sessions",
                               "Sessions held in memory, expired ones not yet reclaimed included.",
                               static_cast<double>(*gauges_.sessions)));
    }
    return families;
  }

 private:
  const Totals& counted_;
  const Gauges& gauges_;
};

}  // namespace

std::string exposition_text(const Totals& counted, const Gauges& gauges) {
  // The temporary Scrape lasts until the whole expression is done, so its references hold while
  // the text is written.
  return prometheus::TextSerializer().Serialize(Scrape(counted, gauges).Collect());
}

}  // namespace greeter::metrics

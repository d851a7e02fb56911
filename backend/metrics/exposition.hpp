#pragma once
// The metrics as Prometheus scrapes them: the counters summed over the threads and the gauges
// the service reads at the moment of the scrape, as text format 0.0.4.
#include "backend/metrics/counters.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace greeter::metrics {

// What stands at the moment of a scrape.
struct Gauges {
  bool store_up = true;
  std::size_t pending_removals = 0;
  std::size_t validations_in_flight = 0;
  std::size_t connections_open = 0;
  std::size_t request_memory_bytes = 0;
  std::optional<std::size_t> sessions;  // for a store that can tell (the in-memory one)
};

// The Content-Type of what exposition_text gives.
inline constexpr std::string_view kTextFormat = "text/plain; version=0.0.4; charset=utf-8";

// Every metric, the counters from `counted` and the gauges from `gauges`.
std::string exposition_text(const Totals& counted, const Gauges& gauges);

}  // namespace greeter::metrics

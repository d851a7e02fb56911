#pragma once
// The admin listener's routes: GET /metrics (Prometheus text format) and GET /ready (200 while
// the service serves with its store reachable, else 503 and why). Nothing else is there: other
// paths are 404, other methods 405. No gate: the listener is for a private address.
#include "backend/metrics/exposition.hpp"
#include "http/message.hpp"

#include <functional>
#include <optional>
#include <string_view>

namespace greeter::backend {

// What the routes read of the running service; called on the admin listener's thread.
struct AdminSources {
  std::function<metrics::Gauges()> gauges;
  // Why the service should get no traffic now, or nothing when it is ready.
  std::function<std::optional<std::string_view>()> not_ready;
};

http::Handler admin_routes(AdminSources sources);

}  // namespace greeter::backend

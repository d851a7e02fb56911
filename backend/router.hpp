#pragma once
// Maps request paths to routes: a literal path matches itself, a path ending in "/"
// matches everything below it, and the most specific pattern wins.
#include "backend/metrics/counters.hpp"
#include "backend/signon/gate.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace greeter::backend {

class Router {
 public:
  struct Route {
    std::string pattern;
    signon::GatedHandler handle;
    metrics::Route counted_as = metrics::Route::greeting;
  };

  void add(std::string pattern, signon::GatedHandler handle,
           metrics::Route counted_as = metrics::Route::greeting);

  // The route for a plain path: the longest pattern that is the path itself or, ending in
  // "/", begins it. Case counts; null when no pattern matches.
  const Route* match(std::string_view path) const;
  // What a request to the route its decoded path matches is counted as; the greeting's when none.
  metrics::Route counted_as(const http::Request& request) const;

  // Cleans the path (301 to the clean one), then runs the route its decoded path matches.
  boost::asio::awaitable<void> operator()(http::Request& request, http::Response& response,
                                          signon::RequestSession& session) const;

 private:
  std::vector<Route> routes_;
};

}  // namespace greeter::backend

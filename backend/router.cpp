/*
 * Picks the handler for a request and runs it, after answering by itself the targets that get no
 * handler: "*", a path that is not clean, and a path without a route. The same match serves
 * counted_as, so the metrics label and the handler come from one table.
 */
#include "backend/router.hpp"

#include "http/responses.hpp"
#include "url/path.hpp"

namespace greeter::backend {

void Router::add(std::string pattern, signon::GatedHandler handle, metrics::Route counted_as) {
  routes_.push_back(Route{std::move(pattern), std::move(handle), counted_as});
}

metrics::Route Router::counted_as(const http::Request& request) const {
  const Route* route = match(request.decoded_path());
  // The fallback keeps a request without a route under one of the fixed labels.
  return route != nullptr ? route->counted_as : metrics::Route::greeting;
}

const Router::Route* Router::match(std::string_view path) const {
  const Route* best = nullptr;
  for (const Route& route : routes_) {
    const std::string& pattern = route.pattern;
    const bool matches = pattern.ends_with('/') ? path.starts_with(pattern) : path == pattern;
    // "/logout" matches both "/" and "/logout", and the longer wins whatever the order of
    // registration; of two equal patterns the first added stays.
    if (matches && (best == nullptr || pattern.size() > best->pattern.size())) best = &route;
  }
  return best;
}

boost::asio::awaitable<void> Router::operator()(http::Request& request, http::Response& response,
                                                signon::RequestSession& session) const {
  if (request.target() == "*") {
    // Only OPTIONS may ask about the server as a whole, and the server answers that itself.
    if (request.version() >= 11) response.set_header("Connection", "close");
    response.status = 400;
    co_return;
  }
  const std::string_view path = request.path();
  if (request.method() != "CONNECT") {
    if (!url::is_clean_path(path)) {
      std::string target = url::clean_path(path);
      // The redirect carries the query along as it came, not decoded.
      if (!request.raw_query().empty()) {
        target += '?';
        target += request.raw_query();
      }
      http::write_redirect(request, response, 301, target);
      co_return;
    }
  } else if (path.empty()) {
    http::write_error(response, 404, "404 page not found");
    co_return;
  }

  // Routes are matched on the decoded path, so an escaped letter does not hide a route.
  const Route* route = match(request.decoded_path());
  if (route == nullptr) {
    http::write_error(response, 404, "404 page not found");
    co_return;
  }
  // `route` points into routes_ while the handler is suspended, so no route may be added once
  // requests are served.
  co_await route->handle(request, response, session);
}

}  // namespace greeter::backend

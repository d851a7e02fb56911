#include "backend/router.hpp"

#include "http/responses.hpp"
#include "url/path.hpp"

namespace greeter::backend {

void Router::add(std::string pattern, signon::GatedHandler route) {
  routes_.emplace_back(std::move(pattern), std::move(route));
}

const signon::GatedHandler* Router::match(std::string_view path) const {
  const signon::GatedHandler* best = nullptr;
  std::size_t best_length = 0;
  for (const auto& [pattern, route] : routes_) {
    const bool matches = pattern.ends_with('/') ? path.starts_with(pattern) : path == pattern;
    if (matches && (best == nullptr || pattern.size() > best_length)) {
      best = &route;
      best_length = pattern.size();
    }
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
  const signon::GatedHandler* route = match(request.decoded_path());
  if (route == nullptr) {
    http::write_error(response, 404, "404 page not found");
    co_return;
  }
  co_await (*route)(request, response, session);
}

}  // namespace greeter::backend

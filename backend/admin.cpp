/*
 * Serves the two admin pages from one coroutine handler. The path is settled before the method, so
 * a POST to an unknown path gets 404 and not 405. Both pages pull fresh values through the
 * callbacks in the sources, which the handler owns.
 */
#include "backend/admin.hpp"

#include "http/responses.hpp"

#include <string>

namespace greeter::backend {
namespace {

// Whether the method is one the admin routes answer; else the 405 is written.
bool method_allowed(const http::Request& request, http::Response& response) {
  if (request.method() == "GET" || request.method() == "HEAD") return true;
  http::write_error(response, 405, "405 method not allowed");
  response.set_header("Allow", "GET, HEAD");
  return false;
}

void metrics_page(const AdminSources& sources, http::Response& response) {
  response.set_header("Content-Type", metrics::kTextFormat);
  response.body = metrics::exposition_text(metrics::totals(), sources.gauges());
}

void readiness(const AdminSources& sources, http::Response& response) {
  // The reason is a view, so its text must stay valid until the error is written.
  if (const auto why = sources.not_ready()) {
    http::write_error(response, 503, *why);
    return;
  }
  response.set_header("Content-Type", "text/plain; charset=utf-8");
  response.body = "ready\n";
}

}  // namespace

http::Handler admin_routes(AdminSources sources) {
  // The coroutine reads the sources through the closure, so the handler must outlive each call it
  // has started.
  return [sources = std::move(sources)](http::Request& request,
                                        http::Response& response) -> boost::asio::awaitable<void> {
    const std::string_view path = request.path();
    if (path != "/metrics" && path != "/ready") {
      http::write_error(response, 404, "404 page not found");
      co_return;
    }
    if (!method_allowed(request, response)) co_return;
    if (path == "/metrics") {
      metrics_page(sources, response);
    } else {
      readiness(sources, response);
    }
  };
}

}  // namespace greeter::backend

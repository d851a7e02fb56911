#include "backend/routes.hpp"

#include "http/responses.hpp"

namespace greeter::backend {
namespace {

boost::asio::awaitable<void> health(http::Request&, http::Response& response,
                                    signon::RequestSession&) {
  response.body = "ok";
  co_return;
}

boost::asio::awaitable<void> greeting(http::Request& request, http::Response& response,
                                      signon::RequestSession& session) {
  // Sending the browser to sign in would loop through a CAS server where the user is
  // signed in, spending a ticket per turn; it is asked to come back in a second instead.
  if (session.identity_unknown()) {
    http::write_error(response, 503, "the session store is unavailable");
    response.set_header("Retry-After", "1");
    co_return;
  }
  if (!session.signed_in()) {
    session.sign_in_redirect(request, response);
    co_return;
  }
  response.set_header("Content-Type", "text/plain");
  response.body = "hello, ";
  response.body += session.user();
  response.body += '\n';
}

boost::asio::awaitable<void> sign_out(http::Request& request, http::Response& response,
                                      signon::RequestSession& session) {
  co_await session.sign_out(request, response);
}

}  // namespace

void add_routes(Router& router) {
  router.add("/healthz", health, metrics::Route::healthz);
  router.add("/", greeting, metrics::Route::greeting);
  router.add("/logout", sign_out, metrics::Route::logout);
}

}  // namespace greeter::backend

#include "backend/routes.hpp"

namespace greeter::backend {

boost::asio::awaitable<void> health(http::Request&, http::Response& response,
                                    signon::RequestSession&) {
  response.body = "ok";
  co_return;
}

boost::asio::awaitable<void> greeting(http::Request& request, http::Response& response,
                                      signon::RequestSession& session) {
  if (!session.signed_in()) {
    session.gate.sign_in_redirect(request, response);
    co_return;
  }
  response.set_header("Content-Type", "text/plain");
  response.body = "hello, ";
  response.body += session.user();
  response.body += '\n';
}

boost::asio::awaitable<void> sign_out(http::Request& request, http::Response& response,
                                      signon::RequestSession& session) {
  co_await session.gate.sign_out(request, response, session);
}

}  // namespace greeter::backend

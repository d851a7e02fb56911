#pragma once
// The service's three routes. They keep no state; the gate has settled the session.
#include "backend/signon/gate.hpp"

namespace greeter::backend {

// "ok", for health probes.
boost::asio::awaitable<void> health(http::Request& request, http::Response& response,
                                    signon::RequestSession& session);

// "hello, " and the user name for a signed-in browser; the CAS login for anyone else.
boost::asio::awaitable<void> greeting(http::Request& request, http::Response& response,
                                      signon::RequestSession& session);

// Ends the session here and sends the browser to the CAS logout.
boost::asio::awaitable<void> sign_out(http::Request& request, http::Response& response,
                                      signon::RequestSession& session);

}  // namespace greeter::backend

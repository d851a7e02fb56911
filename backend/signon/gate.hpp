#pragma once
// The sign-on gate: every request passes it before any route. It answers the CAS
// server's logout notices, settles the browser's session cookie, finds who signed
// in (or signs them in with a service ticket) and hands the request on.
#include "backend/metrics/counters.hpp"
#include "backend/sessions/identity.hpp"
#include "backend/sessions/pending_removals.hpp"
#include "backend/sessions/session_store.hpp"
#include "backend/signon/in_flight_limit.hpp"
#include "backend/signon/session_cookie.hpp"
#include "backend/signon/ticket_validator.hpp"
#include "http/message.hpp"
#include "url/url.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace greeter::signon {

struct GateSettings {
  url::Url cas_base_url;
  // When set, service URLs take scheme, host and port from it, not from the request.
  std::optional<url::Url> public_address;
  std::string login_endpoint = "login";
  std::string logout_endpoint = "logout";
  std::string validate_endpoint = "validate";                 // CAS 1.0
  std::string service_validate_endpoint = "serviceValidate";  // CAS 2.0
  std::chrono::seconds cookie_max_age = sessions::kSessionLifetime;
  bool service_parameter_on_logout = false;
  // Ticket validations at once; a sign-in beyond them is answered 503 and not attempted.
  std::size_t validations_in_flight = 512;
  // Removals kept while the store cannot make them.
  std::size_t removals_waiting = sessions::PendingRemovalSettings{}.entry_limit;
  // The address a request came from, for its share of those validations and of the removals
  // waiting for the store; unset: every request counts as from one address, and the bounds
  // alone apply.
  std::function<std::string_view(const http::Request&)> client_address;
};

class Gate;

// What the gate settled for one request, handed to the routes with it, and what the
// routes may ask the gate to do for the request.
class RequestSession {
 public:
  explicit RequestSession(const Gate& gate) : gate_(gate) {}
  // The cookie may view the identifier held here: a copy would view the original's.
  RequestSession(const RequestSession&) = delete;
  RequestSession& operator=(const RequestSession&) = delete;

  SessionCookie cookie;               // the identifier the rest of the request uses
  bool issued_here = false;           // the identifier was made for this very request
  SessionIdentifier issued;           // that identifier, when made here
  sessions::IdentityHandle identity;  // null: not signed in
  // Set when the session store did not answer: whether this browser is signed in is
  // unknown, so it is neither signed in nor sent to sign in. Says why.
  std::optional<std::string> store_failure;

  bool signed_in() const { return identity != nullptr; }
  bool identity_unknown() const { return store_failure.has_value(); }
  const std::string& user() const { return identity->user; }

  // 302 to the CAS login with this request's service URL (500 if it cannot be built).
  void sign_in_redirect(const http::Request& request, http::Response& response) const;
  // Forgets the session and its ticket (later, if the store cannot now), expires the
  // cookie, 302 to the CAS logout.
  boost::asio::awaitable<void> sign_out(const http::Request& request, http::Response& response);

 private:
  const Gate& gate_;
};

using GatedHandler =
    std::function<boost::asio::awaitable<void>(http::Request&, http::Response&, RequestSession&)>;
using RouteOf = std::function<metrics::Route(const http::Request&)>;

class Gate {
 public:
  Gate(GateSettings settings, std::shared_ptr<sessions::SessionStore> store, Fetch fetch);

  // The one handler the server calls; the gate must outlive it. `route_of` names the route a
  // request goes to, for counting it (unset: the greeting).
  http::Handler wrap(GatedHandler next, RouteOf route_of = {}) const;
  // Removals the store could not make yet, for a stop to push before the process ends.
  sessions::PendingRemovals& pending_removals() const { return *removals_; }
  // Ticket validations under way.
  std::size_t validations_in_flight() const { return validations_.taken(); }

 private:
  // The routes reach these through the request's session.
  friend class RequestSession;
  void sign_in_redirect(const http::Request& request, http::Response& response) const;
  boost::asio::awaitable<void> sign_out(const http::Request& request, http::Response& response,
                                        RequestSession& session) const;

  boost::asio::awaitable<void> handle(http::Request& request, http::Response& response,
                                      const GatedHandler& next, const RouteOf& route_of) const;
  bool settle_session_cookie(const http::Request& request, http::Response& response,
                             RequestSession& session) const;
  boost::asio::awaitable<void> look_up_identity(http::Response& response,
                                                RequestSession& session) const;
  // False when the request has been answered here (busy) or its client has gone.
  boost::asio::awaitable<bool> sign_in_with_ticket(const http::Request& request,
                                                   http::Response& response,
                                                   RequestSession& session,
                                                   std::string ticket) const;
  bool issue_cookie(http::Response& response, RequestSession& session) const;
  // The session becomes the identifier's, and the browser is sent the cookie.
  void send_cookie(http::Response& response, RequestSession& session,
                   const SessionIdentifier& identifier) const;
  void expire_cookie(http::Response& response, const RequestSession& session) const;
  std::string logout_target(const http::Request& request) const;
  std::string_view client_address(const http::Request& request) const;

  GateSettings settings_;
  std::shared_ptr<sessions::SessionStore> store_;
  std::shared_ptr<sessions::PendingRemovals> removals_;
  Fetch fetch_;
  std::string login_url_;
  std::string logout_url_;
  ValidationEndpoints validation_endpoints_;
  mutable InFlightLimit validations_;
};

}  // namespace greeter::signon

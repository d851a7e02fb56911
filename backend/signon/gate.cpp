#include "backend/signon/gate.hpp"

#include "backend/signon/service_url.hpp"
#include "backend/signon/single_logout.hpp"
#include "http/responses.hpp"
#include "platform/thread_own.hpp"
#include "url/query.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <variant>

namespace greeter::signon {
namespace {

// Each thread's buffers for a sign-in redirect: its service address and its whole target.
struct RedirectService;
struct RedirectTarget;

// Notes on the request that the store did not answer; true when it did not.
template <typename Result>
bool store_failed(const Result& result, RequestSession& session) {
  if (!result.failed()) return false;
  session.store_failure = result.failure;
  return true;
}

}  // namespace

Gate::Gate(GateSettings settings, std::shared_ptr<sessions::SessionStore> store, Fetch fetch)
    : settings_(std::move(settings)),
      store_(std::move(store)),
      removals_(std::make_shared<sessions::PendingRemovals>(
          store_, sessions::PendingRemovalSettings{.lifetime = settings_.cookie_max_age,
                                                   .entry_limit = settings_.removals_waiting})),
      fetch_(std::move(fetch)),
      login_url_(endpoint_url(settings_.cas_base_url, settings_.login_endpoint)),
      logout_url_(endpoint_url(settings_.cas_base_url, settings_.logout_endpoint)),
      validation_endpoints_{
          endpoint_url(settings_.cas_base_url, settings_.service_validate_endpoint),
          endpoint_url(settings_.cas_base_url, settings_.validate_endpoint)},
      validations_(settings_.validations_in_flight) {}

http::Handler Gate::wrap(GatedHandler next, RouteOf route_of) const {
  return [this, next = std::move(next), route_of = std::move(route_of)](http::Request& request,
                                                                        http::Response& response) {
    return handle(request, response, next, route_of);
  };
}

boost::asio::awaitable<void> Gate::handle(http::Request& request, http::Response& response,
                                          const GatedHandler& next, const RouteOf& route_of) const {
  // The route is matched a second time only for the count: not at all when nothing counts.
  metrics::RequestTally tally(
      metrics::counting() && route_of ? route_of(request) : metrics::Route::greeting,
      response.status);
  if (auto notice = co_await logout_notice_document(request)) {
    tally.set_route(metrics::Route::notice);
    co_await answer_logout_notice(*notice, shares::address_key(client_address(request)), *removals_,
                                  response);
    co_return;
  }
  RequestSession session(*this);
  if (!settle_session_cookie(request, response, session)) co_return;
  // An identifier made for this very request cannot be bound yet: no table to ask.
  if (!session.issued_here) co_await look_up_identity(response, session);
  // Not while the store fails: the ticket stays unspent for the browser's next attempt.
  // Looked for here, so that a request without a ticket never makes the sign-in's coroutine:
  // its frame is too large for the thread's reused ones and would be allocated every time.
  auto ticket = session.signed_in() || session.identity_unknown()
                    ? std::nullopt
                    : url::first_value(request.query(), "ticket");
  if (ticket && !ticket->empty()) {
    const bool answered =
        !co_await sign_in_with_ticket(request, response, session, std::move(*ticket));
    if (answered) co_return;
  }
  co_await next(request, response, session);
}

bool Gate::settle_session_cookie(const http::Request& request, http::Response& response,
                                 RequestSession& session) const {
  if (auto cookie = find_cookie(request.headers(), kSessionCookieName)) {
    session.cookie = *cookie;
    return true;
  }
  if (issue_cookie(response, session)) return true;
  http::write_error(response, 500, "session identifier: the random source failed");
  return false;
}

bool Gate::issue_cookie(http::Response& response, RequestSession& session) const {
  auto identifier = new_session_identifier();
  if (!identifier) return false;
  send_cookie(response, session, *identifier);
  return true;
}

void Gate::send_cookie(http::Response& response, RequestSession& session,
                       const SessionIdentifier& identifier) const {
  session.issued = identifier;
  session.cookie = SessionCookie{session.issued.view(), false};
  session.issued_here = true;
  append_set_cookie_line(response.add_header_in_place("Set-Cookie"), kSessionCookieName,
                         session.cookie, settings_.cookie_max_age);
}

void Gate::expire_cookie(http::Response& response, const RequestSession& session) const {
  append_set_cookie_line(response.add_header_in_place("Set-Cookie"), kSessionCookieName,
                         session.cookie, std::chrono::seconds(0));
}

boost::asio::awaitable<void> Gate::look_up_identity(http::Response& response,
                                                    RequestSession& session) const {
  const auto identity =
      co_await store_->find_session_identity(sessions::session_digest(session.cookie.value));
  if (store_failed(identity, session) || !identity.found()) co_return;
  session.identity = identity.value;
  // The ticket was logged out: the browser must drop the cookie and sign in again.
  if (!session.signed_in()) expire_cookie(response, session);
}

boost::asio::awaitable<bool> Gate::sign_in_with_ticket(const http::Request& request,
                                                       http::Response& response,
                                                       RequestSession& session,
                                                       std::string ticket) const {
  using namespace boost::asio::experimental::awaitable_operators;
  auto service = service_url(request, settings_.public_address);
  if (!service) co_return true;
  const auto started = metrics::start();
  auto slot = validations_.try_take(client_address(request));
  if (!slot) {
    metrics::count_validation(metrics::ValidationOutcome::refused, started);
    // Over the bound or over the address's share alike. Failing silently would send the browser
    // round the CAS login and spend another ticket; this ticket is still good a moment later.
    http::write_error(response, 503, "too many sign-ins at once, try again shortly");
    response.set_header("Retry-After", "1");
    co_return false;
  }
  // From the validation's start until the sign-in, a logout notice for the ticket is kept for
  // it. Begun beside the validation rather than before it, which would cost every sign-in a
  // round trip to a shared store: a notice that matters is sent after the CAS server has
  // validated the ticket (a logout before leaves it invalid), so after the validation
  // request left, and the begin is sent before that.
  const sessions::TicketDigest digest = sessions::ticket_digest(ticket);
  // A browser that has gone waits for nothing: its validation is dropped with its connection.
  auto outcome =
      co_await ((store_->begin_validation(digest) &&
                 validate_ticket(fetch_, validation_endpoints_, std::move(*service), ticket)) ||
                request.client_gone());
  slot.reset();
  // Ended here unless the sign-in ends it; a failure only leaves the key to expire.
  if (outcome.index() == 1) {
    metrics::count_validation(metrics::ValidationOutcome::abandoned, started);
    co_await store_->end_validation(digest);
    co_return false;
  }
  auto& [validating, user] = std::get<0>(outcome);
  metrics::count_validation(
      user ? metrics::ValidationOutcome::success : metrics::ValidationOutcome::failure, started);
  // The validation's key could not be written, so a notice during it may have been missed:
  // no sign-in, and the browser is asked to come back (its ticket is spent).
  if (store_failed(validating, session)) co_return true;
  // A refused or failed validation is deliberately silent: the request goes on unsigned, and
  // the route sends the browser to the CAS login, which issues a fresh ticket.
  if (!user) {
    co_await store_->end_validation(digest);
    co_return true;
  }

  // An identifier the browser brought may have been planted by someone else; signing it
  // in would hand them the session. A fresh one is bound instead, and sent once bound.
  std::optional<SessionIdentifier> fresh_identifier;
  if (!session.issued_here) {
    fresh_identifier = new_session_identifier();
    if (!fresh_identifier) {
      co_await store_->end_validation(digest);
      co_return true;
    }
  }
  const std::string_view bound_identifier =
      fresh_identifier ? fresh_identifier->view() : session.cookie.value;
  auto identity =
      std::make_shared<const sessions::ValidatedIdentity>(sessions::ValidatedIdentity{*user});
  const auto signed_in = co_await store_->sign_in_session(
      sessions::session_digest(bound_identifier), digest, std::move(identity));
  if (store_failed(signed_in, session)) co_return true;
  if (fresh_identifier) send_cookie(response, session, *fresh_identifier);
  session.identity = signed_in.value;
  // A logout notice came first, or while the validation was in flight.
  if (!session.signed_in()) expire_cookie(response, session);
  co_return true;
}

std::string_view Gate::client_address(const http::Request& request) const {
  return settings_.client_address ? settings_.client_address(request) : std::string_view();
}

std::string Gate::logout_target(const http::Request& request) const {
  if (settings_.service_parameter_on_logout) {
    if (const auto service = service_url(request, settings_.public_address))
      return with_query(logout_url_, {{"service", *service}});
  }
  return logout_url_;
}

void Gate::sign_in_redirect(const http::Request& request, http::Response& response) const {
  // Built in the thread's own buffers, as every request of the thread is, one at a time: a
  // warm redirect allocates nothing. One that grew them for a huge target gives the room back.
  constexpr std::size_t kKeptRoom = 16 * 1024;
  std::string& service = platform::thread_own<std::string, RedirectService>();
  std::string& target = platform::thread_own<std::string, RedirectTarget>();
  service.clear();
  target.clear();
  if (auto built = append_service_url(service, request, settings_.public_address); !built) {
    http::write_error(response, 500, built.error());
    return;
  }
  append_with_query(target, login_url_, {{"service", service}});
  http::write_redirect(request, response, 302, target);
  for (std::string* buffer : {&service, &target}) {
    if (buffer->capacity() > kKeptRoom) std::string().swap(*buffer);
  }
}

void RequestSession::sign_in_redirect(const http::Request& request,
                                      http::Response& response) const {
  gate_.sign_in_redirect(request, response);
}

boost::asio::awaitable<void> RequestSession::sign_out(const http::Request& request,
                                                      http::Response& response) {
  return gate_.sign_out(request, response, *this);
}

boost::asio::awaitable<void> Gate::sign_out(const http::Request& request, http::Response& response,
                                            RequestSession& session) const {
  const std::string target = logout_target(request);
  // A sign-out the store cannot make now is made later: the browser leaves either way.
  const sessions::RemovalOutcome removal = co_await removals_->sign_out_session(
      sessions::session_digest(session.cookie.value), shares::address_key(client_address(request)));
  if (removal.given_way()) {
    // Neither made nor kept: expiring the cookie would tell the browser it signed out.
    // It is asked to come back instead, and its session stays as it was.
    http::write_error(response, 503,
                      "the session store cannot take the sign-out now, try again shortly");
    response.set_header("Retry-After", "1");
    co_return;
  }
  expire_cookie(response, session);
  session.identity = nullptr;
  http::write_redirect(request, response, 302, target);
}

}  // namespace greeter::signon

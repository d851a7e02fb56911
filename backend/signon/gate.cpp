#include "backend/signon/gate.hpp"

#include "backend/signon/service_url.hpp"
#include "backend/signon/single_logout.hpp"
#include "http/responses.hpp"
#include "url/query.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <variant>

namespace greeter::signon {

Gate::Gate(GateSettings settings, std::shared_ptr<SessionStore> store, Fetch fetch)
    : settings_(std::move(settings)),
      store_(std::move(store)),
      fetch_(std::move(fetch)),
      login_url_(endpoint_url(settings_.cas_base_url, settings_.login_endpoint)),
      logout_url_(endpoint_url(settings_.cas_base_url, settings_.logout_endpoint)),
      validation_endpoints_{
          endpoint_url(settings_.cas_base_url, settings_.service_validate_endpoint),
          endpoint_url(settings_.cas_base_url, settings_.validate_endpoint)},
      validations_(settings_.validations_in_flight) {}

http::Handler Gate::wrap(GatedHandler next) const {
  return [this, next = std::move(next)](http::Request& request, http::Response& response) {
    return handle(request, response, next);
  };
}

boost::asio::awaitable<void> Gate::handle(http::Request& request, http::Response& response,
                                          const GatedHandler& next) const {
  if (auto notice = co_await logout_notice_document(request)) {
    co_await answer_logout_notice(*notice, *store_, response);
    co_return;
  }
  RequestSession session{*this, {}, false, nullptr};
  if (!settle_session_cookie(request, response, session)) co_return;
  // An identifier made for this very request cannot be bound yet: no table to ask.
  if (!session.issued_here) co_await look_up_identity(response, session);
  if (!session.signed_in() && !co_await sign_in_with_ticket(request, response, session)) {
    co_return;
  }
  co_await next(request, response, session);
}

bool Gate::settle_session_cookie(const http::Request& request, http::Response& response,
                                 RequestSession& session) const {
  if (auto cookie = find_cookie(request.headers(), kSessionCookieName)) {
    session.cookie = std::move(*cookie);
    return true;
  }
  if (issue_cookie(response, session)) return true;
  http::write_error(response, 500, "session identifier: the random source failed");
  return false;
}

bool Gate::issue_cookie(http::Response& response, RequestSession& session) const {
  auto identifier = new_session_identifier();
  if (!identifier) return false;
  session.cookie = SessionCookie{std::move(*identifier), false};
  session.issued_here = true;
  response.add_header(
      "Set-Cookie", set_cookie_line(kSessionCookieName, session.cookie, settings_.cookie_max_age));
  return true;
}

void Gate::expire_cookie(http::Response& response, const RequestSession& session) const {
  response.add_header("Set-Cookie",
                      set_cookie_line(kSessionCookieName, session.cookie, std::chrono::seconds(0)));
}

boost::asio::awaitable<void> Gate::look_up_identity(http::Response& response,
                                                    RequestSession& session) const {
  const auto ticket = co_await store_->find_session(session.cookie.value);
  if (!ticket) co_return;
  session.identity = co_await store_->find_ticket(*ticket);
  // The ticket was logged out: the browser must drop the cookie and sign in again.
  if (!session.signed_in()) expire_cookie(response, session);
}

boost::asio::awaitable<bool> Gate::sign_in_with_ticket(const http::Request& request,
                                                       http::Response& response,
                                                       RequestSession& session) const {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto ticket = url::first_value(url::parse_query(request.raw_query()), "ticket");
  if (!ticket || ticket->empty()) co_return true;
  auto service = service_url(request, settings_.public_address);
  if (!service) co_return true;
  auto slot = validations_.try_take();
  if (!slot) {
    // Failing silently would send the browser round the CAS login and spend another ticket;
    // this ticket is still good a moment later.
    http::write_error(response, 503, "too many sign-ins at once, try again shortly");
    response.set_header("Retry-After", "1");
    co_return false;
  }
  // A browser that has gone waits for nothing: its validation is dropped with its connection.
  const auto outcome =
      co_await (validate_ticket(fetch_, validation_endpoints_, std::move(*service), *ticket) ||
                request.client_gone());
  slot.reset();
  if (outcome.index() == 1) co_return false;
  const auto& user = std::get<0>(outcome);
  if (!user) co_return true;

  auto identity = std::make_shared<const ValidatedIdentity>(ValidatedIdentity{*user});
  if (!co_await store_->record_ticket(*ticket, identity)) co_return true;
  // An identifier the browser brought may have been planted by someone else; signing it
  // in would hand them the session. A fresh one is bound instead.
  if (!session.issued_here && !issue_cookie(response, session)) co_return true;
  if (!co_await store_->bind_session(session.cookie.value, *ticket)) co_return true;
  // A logout notice may have removed the ticket while the validation was in flight.
  session.identity = co_await store_->find_ticket(*ticket);
  if (!session.signed_in()) expire_cookie(response, session);
  co_return true;
}

std::string Gate::logout_target(const http::Request& request) const {
  if (settings_.service_parameter_on_logout) {
    if (const auto service = service_url(request, settings_.public_address))
      return with_query(logout_url_, {{"service", *service}});
  }
  return logout_url_;
}

void Gate::sign_in_redirect(const http::Request& request, http::Response& response) const {
  const auto service = service_url(request, settings_.public_address);
  if (!service) {
    http::write_error(response, 500, service.error());
    return;
  }
  http::write_redirect(request, response, 302, with_query(login_url_, {{"service", *service}}));
}

boost::asio::awaitable<void> Gate::sign_out(const http::Request& request, http::Response& response,
                                            RequestSession& session) const {
  const std::string target = logout_target(request);
  if (const auto ticket = co_await store_->find_session(session.cookie.value)) {
    co_await store_->remove_ticket(*ticket);
    co_await store_->remove_session(session.cookie.value);
  }
  expire_cookie(response, session);
  session.identity = nullptr;
  http::write_redirect(request, response, 302, target);
}

}  // namespace greeter::signon

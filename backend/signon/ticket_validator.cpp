/*
 * Turns a service ticket into a user name through the caller's fetch function. Only a 404 from the
 * first endpoint leads to a second request; a transport failure or another status ends the attempt
 * with an error text that names the protocol tried. A 200 body goes to that protocol's reader,
 * whose result is returned unchanged.
 */
#include "backend/signon/ticket_validator.hpp"

#include "backend/cas/cas_response.hpp"
#include "backend/signon/service_url.hpp"

namespace greeter::signon {
namespace {

using Outcome = boost::system::result<std::string, std::string>;

// Value and error are both std::string, so the tag is what marks this one as the error.
Outcome failure(std::string why) {
  return Outcome(boost::system::in_place_error, std::move(why));
}

std::string validation_url(const std::string& endpoint, const std::string& service,
                           const std::string& ticket) {
  return with_query(endpoint, {{"service", service}, {"ticket", ticket}});
}

}  // namespace

// `fetch` and `endpoints` are references used again after the first suspension, so they must
// outlive the coroutine.
boost::asio::awaitable<Outcome> validate_ticket(const Fetch& fetch,
                                                const ValidationEndpoints& endpoints,
                                                std::string service, std::string ticket) {
  const auto answer =
      co_await fetch(validation_url(endpoints.service_validate_url, service, ticket));
  if (!answer) co_return failure("CAS 2.0 validation: " + answer.error());

  if (answer->status == 404) {
    // A server without the CAS 2.0 endpoint still speaks CAS 1.0.
    const auto fallback = co_await fetch(validation_url(endpoints.validate_url, service, ticket));
    if (!fallback) co_return failure("CAS 1.0 validation: " + fallback.error());
    if (fallback->status != 200) {
      co_return failure("CAS 1.0 validation: status " + std::to_string(fallback->status));
    }
    co_return cas::read_cas1_response(fallback->body);
  }
  if (answer->status != 200) {
    co_return failure("CAS 2.0 validation: status " + std::to_string(answer->status));
  }
  co_return cas::read_cas2_response(answer->body);
}

}  // namespace greeter::signon

#pragma once
// The CAS server's logout notices: a form POST whose "logoutRequest" field holds a
// SAML logout request naming the service ticket to forget.
#include "backend/sessions/pending_removals.hpp"
#include "backend/shares/address_shares.hpp"
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace greeter::signon {

// Form bodies beyond this size contribute no fields.
inline constexpr std::size_t kFormBodyLimit = 10 * 1024 * 1024;

// The notice's document when the request is a logout notice; reads the body of any
// form POST to find out.
boost::asio::awaitable<std::optional<std::string>> logout_notice_document(http::Request& request);

// Logs out the named ticket and answers "OK"; or answers 500 with the reason the
// document was refused, or "the session store is unavailable" when the store failed (the
// removal is then kept, for the address `from`, and made later, but the CAS server learns that
// it was not made now).
boost::asio::awaitable<void> answer_logout_notice(std::string_view document,
                                                  shares::AddressKey from,
                                                  sessions::PendingRemovals& removals,
                                                  http::Response& response);

}  // namespace greeter::signon

#pragma once
// Where the gate keeps who signed in: sessions (identifier to ticket) and tickets
// (ticket to identity). The gate awaits every operation, so a store shared between
// instances can stand in for the in-memory one without changing the gate.
#include "backend/signon/identity.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace greeter::signon {

// Arguments are views the caller keeps alive until the operation completes.
class SessionStore {
 public:
  virtual ~SessionStore() = default;

  // The ticket the session was bound to, if any.
  virtual boost::asio::awaitable<std::optional<std::string>> find_session(
      std::string_view session_id) = 0;
  // The identity recorded for the ticket; null when there is none.
  virtual boost::asio::awaitable<IdentityHandle> find_ticket(std::string_view ticket) = 0;
  // Records or replaces; false when the store could not take it.
  virtual boost::asio::awaitable<bool> record_ticket(std::string_view ticket,
                                                     IdentityHandle identity) = 0;
  virtual boost::asio::awaitable<bool> bind_session(std::string_view session_id,
                                                    std::string_view ticket) = 0;
  // Removing what is not there is no error.
  virtual boost::asio::awaitable<void> remove_ticket(std::string_view ticket) = 0;
  virtual boost::asio::awaitable<void> remove_session(std::string_view session_id) = 0;
};

}  // namespace greeter::signon

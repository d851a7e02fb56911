#pragma once
// Where the gate keeps who signed in: sessions, each bound to the ticket it signed in with.
// The gate awaits every operation, so a store shared between instances can stand in for
// the in-memory one without changing the gate. Stores take sessions and tickets by their
// digests (store_digests.hpp): what anyone can make a store hold or send is fixed in size.
//
// Every operation says whether the store answered: a store that did not answer is never
// read as "absent", so its failures sign nobody in or out.
#include "backend/sessions/identity.hpp"
#include "backend/sessions/store_digests.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace greeter::sessions {

using StoreClock = std::function<std::chrono::steady_clock::time_point()>;

// How long a sign-in lasts: the cookie's Max-Age, and how long a store keeps what it made.
inline constexpr std::chrono::seconds kSessionLifetime = std::chrono::days(1);

enum class StoreOutcome { found, absent, failed };

// A lookup: the value when found, the store's reason when it failed.
template <typename Value>
struct StoreLookup {
  StoreOutcome outcome = StoreOutcome::absent;
  Value value{};
  std::string failure;

  bool found() const { return outcome == StoreOutcome::found; }
  bool failed() const { return outcome == StoreOutcome::failed; }

  static StoreLookup of(Value value) { return {StoreOutcome::found, std::move(value), {}}; }
  static StoreLookup none() { return {}; }
  static StoreLookup failure_of(std::string why) {
    return {StoreOutcome::failed, {}, std::move(why)};
  }
};

// A change: made, or the store's reason it was not.
struct StoreChange {
  bool made = true;
  std::string failure;
  // For a logout notice: whether the store knew the ticket (it had signed someone in).
  bool known = true;

  bool failed() const { return !made; }

  static StoreChange failure_of(std::string why) { return {false, std::move(why), false}; }
};

// The ticket a logout notice names, as the stores take it: its digest, and the ticket itself
// while it is short enough to be one a CAS server issues (the protocol's 256 bytes), for
// what a store filed under the whole ticket before it filed by digest. A view the caller
// keeps alive; longer tickets, and retries, carry the digest alone.
struct NoticedTicket {
  TicketDigest digest;
  std::string_view name;
};
NoticedTicket noticed_ticket(std::string_view ticket);
inline constexpr std::size_t kLongestTicketNamed = 256;

// Each operation is one step of the gate's. Digests are taken by value; a view the caller
// keeps alive until the operation completes.
class SessionStore {
 public:
  virtual ~SessionStore() = default;

  // Who the session is signed in as: found with the identity; found with none when its
  // ticket has been logged out since; absent when the session is bound to no ticket.
  virtual boost::asio::awaitable<StoreLookup<IdentityHandle>> find_session_identity(
      SessionDigest session) = 0;
  // A validation of the ticket is starting: until it ends, a logout notice for the ticket
  // is remembered, so that the sign-in it ends in signs nobody in. Only validations leave
  // such marks, so notices for tickets nobody is signing in with leave nothing.
  virtual boost::asio::awaitable<StoreChange> begin_validation(TicketDigest ticket) = 0;
  // The validation ended without a sign-in (refused, failed, its browser gone).
  virtual boost::asio::awaitable<StoreChange> end_validation(TicketDigest ticket) = 0;
  // Ends the validation by binding the session to the ticket, as the identity. Found with
  // the identity the session is now signed in as; found with none when a logout notice for
  // the ticket came during the validation (then nothing is bound).
  virtual boost::asio::awaitable<StoreLookup<IdentityHandle>> sign_in_session(
      SessionDigest session, TicketDigest ticket, IdentityHandle identity) = 0;
  // A logout notice: every session bound to the ticket is signed out. Logging out what is
  // not there is no error, and leaves nothing behind; the change then says it was not known.
  virtual boost::asio::awaitable<StoreChange> log_out_ticket(NoticedTicket ticket) = 0;
  // A sign-out: the session's ticket is logged out (so every session bound to it is signed
  // out) and the session removed. Removing what is not there is no error.
  virtual boost::asio::awaitable<StoreChange> sign_out_session(SessionDigest session) = 0;
};

}  // namespace greeter::sessions

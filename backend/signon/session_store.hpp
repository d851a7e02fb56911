#pragma once
// Where the gate keeps who signed in: sessions (identifier to ticket) and tickets
// (ticket to identity). The gate awaits every operation, so a store shared between
// instances can stand in for the in-memory one without changing the gate.
//
// Every operation says whether the store answered: a store that did not answer is never
// read as "absent", so its failures sign nobody in or out.
#include "backend/signon/identity.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace greeter::signon {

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

  bool failed() const { return !made; }

  static StoreChange failure_of(std::string why) { return {false, std::move(why)}; }
};

// Arguments are views the caller keeps alive until the operation completes.
class SessionStore {
 public:
  virtual ~SessionStore() = default;

  // The ticket the session is bound to.
  virtual boost::asio::awaitable<StoreLookup<std::string>> find_session(
      std::string_view session_id) = 0;
  // The identity recorded for the ticket.
  virtual boost::asio::awaitable<StoreLookup<IdentityHandle>> find_ticket(
      std::string_view ticket) = 0;
  // Who the session is signed in as: found with the identity; found with none when the
  // session's ticket has been logged out since; absent when the session is bound to no
  // ticket. The two lookups above, in one step where the store can (every greeting asks).
  virtual boost::asio::awaitable<StoreLookup<IdentityHandle>> find_session_identity(
      std::string_view session_id);
  // Records or replaces, unless the ticket was logged out lately (then records nothing,
  // which is no failure: the sign-in finds the ticket gone and signs nobody in).
  virtual boost::asio::awaitable<StoreChange> record_ticket(std::string_view ticket,
                                                            IdentityHandle identity) = 0;
  virtual boost::asio::awaitable<StoreChange> bind_session(std::string_view session_id,
                                                           std::string_view ticket) = 0;
  // A sign-in: records the ticket's identity and binds the session to the ticket, unless
  // the ticket was logged out lately. Found with the identity the session is now signed in
  // as; found with none when a logout came first or meanwhile. The three steps above, in
  // one where the store can.
  virtual boost::asio::awaitable<StoreLookup<IdentityHandle>> sign_in_session(
      std::string_view session_id, std::string_view ticket, IdentityHandle identity);
  // Removes the ticket and remembers for a while that it was logged out, so that a
  // sign-in with it still under way cannot record it afterwards. Removing what is not
  // there is no error.
  virtual boost::asio::awaitable<StoreChange> log_out_ticket(std::string_view ticket) = 0;
  // Removing what is not there is no error.
  virtual boost::asio::awaitable<StoreChange> remove_ticket(std::string_view ticket) = 0;
  virtual boost::asio::awaitable<StoreChange> remove_session(std::string_view session_id) = 0;
};

// Sign-out: removes the ticket the session is bound to, then the session. Made in that
// order, so that repeating it after a failure finishes what was left.
boost::asio::awaitable<StoreChange> sign_out_session(SessionStore& store,
                                                     std::string_view session_id);

}  // namespace greeter::signon

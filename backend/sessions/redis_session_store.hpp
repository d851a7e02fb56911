#pragma once
// Sessions in a Redis that every instance of the service shares, so a sign-in, a sign-out
// or a logout notice on one instance holds on all of them. Every key is named by a digest,
// so no command grows with what a client sent:
//   <prefix>session:<hex SHA-256 of the identifier>        ->  "<ticket's hex digest>:<user>"
//                                                              while signed in, the digest
//                                                              and "!" once logged out
//   <prefix>ticket-sessions:<hex SHA-256 of the ticket>     ->  set of the sessions' keys,
//                                                              which follow the ticket's
//                                                              logouts and sign-ins
//   <prefix>validating:<hex SHA-256 of the ticket>          ->  validations of the ticket
//                                                              under way
//   <prefix>logged-out:<hex SHA-256 of the ticket>          ->  "1" when a notice came
//                                                              during one
// Sessions and their lists expire a lifetime after the sign-in; the last two keys go when
// the validation ends, or after the validation time limit twice over should it never end.
// Sessions as the previous version wrote them ("<ticket length>:<ticket><user>", listed
// under the whole ticket) still read and are still signed out.
// A command without an answer (no connection, the client's time limit) fails, and its
// failure says so: it is never read as "not there".
#include "backend/sessions/session_store.hpp"
#include "redis/client.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace greeter::sessions {

struct RedisStoreSettings {
  redis::ClientSettings client;
  std::chrono::seconds lifetime = kSessionLifetime;  // whole seconds, at least one
  // How long a validation's key and its logout mark outlive a validation that is never
  // ended (whole seconds, at least one): at least the validation time limit.
  std::chrono::seconds logout_memory{120};
  std::string key_prefix = "greeter:";  // so the Redis can serve others too
};

class RedisSessionStore final : public SessionStore {
 public:
  explicit RedisSessionStore(RedisStoreSettings settings);

  // Connects once as the store will; the fatal line's text when it cannot serve
  // ("session store: redis <host>:<port>: <why>", never the password), else nothing.
  boost::asio::awaitable<std::optional<std::string>> check();
  // One PING on the calling context's connection: made when Redis answered it. Fails at once,
  // without a round trip, while that connection is down.
  boost::asio::awaitable<StoreChange> ping();

  // One GET.
  boost::asio::awaitable<StoreLookup<IdentityHandle>> find_session_identity(
      SessionDigest session) override;
  // Each of these is one script, all or nothing.
  boost::asio::awaitable<StoreChange> begin_validation(TicketDigest ticket) override;
  boost::asio::awaitable<StoreChange> end_validation(TicketDigest ticket) override;
  boost::asio::awaitable<StoreLookup<IdentityHandle>> sign_in_session(
      SessionDigest session, TicketDigest ticket, IdentityHandle identity) override;
  boost::asio::awaitable<StoreChange> log_out_ticket(NoticedTicket ticket) override;
  boost::asio::awaitable<StoreChange> sign_out_session(SessionDigest session) override;

 private:
  // "<prefix><kind><hex digest>".
  std::string key(std::string_view kind, const DigestBytes& digest) const;
  // "<prefix><kind><name>", for keys the previous version named by the whole ticket.
  std::string named_key(std::string_view kind, std::string_view name) const;
  // "session store: redis <host>:<port>: <why>", never the password.
  std::string failure(const redis::Reply& reply) const;
  // Made when Redis answered with a status or a number.
  StoreChange change_of(const redis::Reply& reply) const;

  const RedisStoreSettings settings_;
  const std::string lifetime_seconds_;
  const std::string logout_memory_seconds_;
  redis::Client client_;
};

}  // namespace greeter::sessions

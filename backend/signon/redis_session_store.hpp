#pragma once
// Sessions and tickets in a Redis that every instance of the service shares, so a sign-in,
// a sign-out or a logout notice on one instance holds on all of them. Each entry is a key
// that Redis drops a lifetime after the sign-in that set it:
//   <prefix>session:<hex SHA-256 of the identifier>  ->  the ticket and the user, or the
//                                                        ticket alone once logged out
//   <prefix>ticket:<ticket>                          ->  user name, bytes as validated
//   <prefix>ticket-sessions:<ticket>                 ->  set of the sessions' keys, which
//                                                        follow the ticket's removals and
//                                                        sign-ins
//   <prefix>logged-out:<hex SHA-256 of the ticket>   ->  "1", for a while after a logout
// A greeting is then one GET; a logout rewrites the ticket's sessions.
// A command without an answer (no connection, the client's time limit) fails, and its
// failure says so: it is never read as "not there".
#include "backend/signon/session_store.hpp"
#include "redis/client.hpp"

#include <chrono>
#include <optional>
#include <span>
#include <string>

namespace greeter::signon {

struct RedisStoreSettings {
  redis::ClientSettings client;
  std::chrono::seconds lifetime = kSessionLifetime;  // whole seconds, at least one
  // How long a logout mark refuses sign-ins still under way (whole seconds, at least one).
  std::chrono::seconds logout_memory{120};
  std::string key_prefix = "greeter:";  // so the Redis can serve others too
};

class RedisSessionStore final : public SessionStore {
 public:
  explicit RedisSessionStore(RedisStoreSettings settings);

  // Connects once as the store will; the fatal line's text when it cannot serve
  // ("session store: redis <host>:<port>: <why>", never the password), else nothing.
  boost::asio::awaitable<std::optional<std::string>> check();

  boost::asio::awaitable<StoreLookup<std::string>> find_session(
      std::string_view session_id) override;
  boost::asio::awaitable<StoreLookup<IdentityHandle>> find_ticket(std::string_view ticket) override;
  // One GET.
  boost::asio::awaitable<StoreLookup<IdentityHandle>> find_session_identity(
      std::string_view session_id) override;
  boost::asio::awaitable<StoreChange> record_ticket(std::string_view ticket,
                                                    IdentityHandle identity) override;
  boost::asio::awaitable<StoreChange> bind_session(std::string_view session_id,
                                                   std::string_view ticket) override;
  // One round trip instead of three, and all or nothing.
  boost::asio::awaitable<StoreLookup<IdentityHandle>> sign_in_session(
      std::string_view session_id, std::string_view ticket, IdentityHandle identity) override;
  boost::asio::awaitable<StoreChange> log_out_ticket(std::string_view ticket) override;
  boost::asio::awaitable<StoreChange> remove_ticket(std::string_view ticket) override;
  boost::asio::awaitable<StoreChange> remove_session(std::string_view session_id) override;

 private:
  std::string session_key(std::string_view session_id) const;
  std::string ticket_key(std::string_view ticket) const;
  std::string logout_mark_key(std::string_view ticket) const;
  std::string sessions_key(std::string_view ticket) const;
  // Removes the ticket and signs its sessions out; marks it as logged out for
  // `mark_seconds` unless that is empty.
  boost::asio::awaitable<StoreChange> remove_ticket_marked(std::string_view ticket,
                                                           std::string_view mark_seconds);
  // "session store: redis <host>:<port>: <why>", never the password.
  std::string failure(const redis::Reply& reply) const;
  // The key's text value; absent when it is missing or holds another type.
  boost::asio::awaitable<StoreLookup<std::string>> get(std::string_view key);
  // Made when Redis answered with a status or a number.
  StoreChange change_of(const redis::Reply& reply) const;

  const RedisStoreSettings settings_;
  const std::string lifetime_seconds_;
  const std::string logout_memory_seconds_;
  redis::Client client_;
};

}  // namespace greeter::signon

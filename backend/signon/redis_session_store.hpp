#pragma once
// Sessions and tickets in a Redis that every instance of the service shares, so a sign-in,
// a sign-out or a logout notice on one instance holds on all of them. Each entry is a key
// that Redis drops a lifetime after the sign-in that set it:
//   <prefix>session:<hex SHA-256 of the identifier>  ->  ticket
//   <prefix>ticket:<ticket>                          ->  user name, bytes as validated
// A failed command, or one past the client's time limit, reads as "not there" and writes
// as refused: a browser is sent to sign in again, never signed in wrongly.
#include "backend/signon/session_store.hpp"
#include "redis/client.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace greeter::signon {

struct RedisStoreSettings {
  redis::ClientSettings client;
  std::chrono::seconds lifetime{86400};  // whole seconds, at least one
  std::string key_prefix = "greeter:";   // so the Redis can serve others too
};

class RedisSessionStore final : public SessionStore {
 public:
  explicit RedisSessionStore(RedisStoreSettings settings);

  // Connects once as the store will; the fatal line's text when it cannot serve
  // ("session store: redis <host>:<port>: <why>", never the password), else nothing.
  boost::asio::awaitable<std::optional<std::string>> check();

  boost::asio::awaitable<std::optional<std::string>> find_session(
      std::string_view session_id) override;
  boost::asio::awaitable<IdentityHandle> find_ticket(std::string_view ticket) override;
  boost::asio::awaitable<bool> record_ticket(std::string_view ticket,
                                             IdentityHandle identity) override;
  boost::asio::awaitable<bool> bind_session(std::string_view session_id,
                                            std::string_view ticket) override;
  boost::asio::awaitable<void> remove_ticket(std::string_view ticket) override;
  boost::asio::awaitable<void> remove_session(std::string_view session_id) override;

 private:
  std::string session_key(std::string_view session_id) const;
  std::string ticket_key(std::string_view ticket) const;
  // The key's text value; nothing when it is missing, of another type, or Redis failed.
  boost::asio::awaitable<std::optional<std::string>> get(std::string_view key);
  // True when Redis took the value with the lifetime.
  boost::asio::awaitable<bool> set(std::string_view key, std::string_view value);
  boost::asio::awaitable<void> remove(std::string_view key);

  const RedisStoreSettings settings_;
  const std::string lifetime_seconds_;
  redis::Client client_;
};

}  // namespace greeter::signon

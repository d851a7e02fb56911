#include "backend/signon/redis_session_store.hpp"

#include "backend/signon/session_digest.hpp"

#include <algorithm>
#include <array>

namespace greeter::signon {
namespace {

using redis::Reply;

// Commands are built outside the coroutines: braced lists inside them trip GCC 12.
std::array<std::string_view, 2> get_command(std::string_view key) {
  return {"GET", key};
}

std::array<std::string_view, 5> set_command(std::string_view key, std::string_view value,
                                            std::string_view seconds) {
  return {"SET", key, value, "EX", seconds};
}

std::array<std::string_view, 2> delete_command(std::string_view key) {
  return {"DEL", key};
}

std::string hex(const SessionDigest& digest) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (const unsigned char byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  return text;
}

}  // namespace

RedisSessionStore::RedisSessionStore(RedisStoreSettings settings)
    : settings_(std::move(settings)),
      lifetime_seconds_(std::to_string(std::max<long long>(1, settings_.lifetime.count()))),
      client_(settings_.client) {}

boost::asio::awaitable<std::optional<std::string>> RedisSessionStore::check() {
  auto problem = co_await client_.check();
  if (!problem) co_return std::nullopt;
  co_return "session store: " + *problem;
}

std::string RedisSessionStore::session_key(std::string_view session_id) const {
  return settings_.key_prefix + "session:" + hex(session_digest(session_id));
}

std::string RedisSessionStore::ticket_key(std::string_view ticket) const {
  return settings_.key_prefix + "ticket:" + std::string(ticket);
}

boost::asio::awaitable<std::optional<std::string>> RedisSessionStore::get(std::string_view key) {
  const auto command = get_command(key);
  Reply reply = co_await client_.command(command);
  if (reply.kind != Reply::Kind::string) co_return std::nullopt;
  co_return std::move(reply.text);
}

boost::asio::awaitable<bool> RedisSessionStore::set(std::string_view key, std::string_view value) {
  const auto command = set_command(key, value, lifetime_seconds_);
  const Reply reply = co_await client_.command(command);
  co_return reply.is_status("OK");
}

boost::asio::awaitable<void> RedisSessionStore::remove(std::string_view key) {
  const auto command = delete_command(key);
  // Removing has no answer to give: a failure leaves the key to its lifetime.
  co_await client_.command(command);
}

boost::asio::awaitable<std::optional<std::string>> RedisSessionStore::find_session(
    std::string_view session_id) {
  co_return co_await get(session_key(session_id));
}

boost::asio::awaitable<IdentityHandle> RedisSessionStore::find_ticket(std::string_view ticket) {
  auto user = co_await get(ticket_key(ticket));
  if (!user) co_return nullptr;
  co_return std::make_shared<const ValidatedIdentity>(ValidatedIdentity{std::move(*user)});
}

boost::asio::awaitable<bool> RedisSessionStore::record_ticket(std::string_view ticket,
                                                              IdentityHandle identity) {
  if (!identity) co_return false;
  co_return co_await set(ticket_key(ticket), identity->user);
}

boost::asio::awaitable<bool> RedisSessionStore::bind_session(std::string_view session_id,
                                                             std::string_view ticket) {
  co_return co_await set(session_key(session_id), ticket);
}

boost::asio::awaitable<void> RedisSessionStore::remove_ticket(std::string_view ticket) {
  co_await remove(ticket_key(ticket));
}

boost::asio::awaitable<void> RedisSessionStore::remove_session(std::string_view session_id) {
  co_await remove(session_key(session_id));
}

}  // namespace greeter::signon

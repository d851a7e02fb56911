#include "backend/signon/redis_session_store.hpp"

#include "backend/signon/session_digest.hpp"
#include "text/text.hpp"

#include <algorithm>
#include <array>
#include <vector>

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

// A script Redis runs by its SHA-1 (EVALSHA) once it has seen it, so the text goes over
// the wire and through Redis's hashing only when Redis does not know it yet: after a
// restart, a failover or SCRIPT FLUSH. The digest is written out with the text; the tests
// check that Redis runs each by its digest.
struct Script {
  std::string_view source;
  std::string_view sha1;  // hex SHA-1 of `source`, as Redis names the script
};

// Records the ticket unless it is marked as logged out, in one step: a notice on any
// instance marks before it removes, so either the mark is seen here or the removal comes
// after this record.
constexpr Script kRecordUnlessLoggedOut{
    "if redis.call('EXISTS', KEYS[2]) == 1 then return 0 end "
    "redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2]) return 1",
    "4bb3b628d29e37c48b8e2103c10049082ff042ae"};

// The sign-in in one step: unless the ticket is marked as logged out, records it and binds
// the session to it. 1 when signed in, 0 when the mark refused it.
constexpr Script kSignIn{
    "if redis.call('EXISTS', KEYS[3]) == 1 then return 0 end "
    "redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[3]) "
    "redis.call('SET', KEYS[2], ARGV[2], 'EX', ARGV[3]) return 1",
    "019e4e77130b5c3e97f42eab3b3876f4be5fe51f"};

// Marks the ticket as logged out for a while, then removes it.
constexpr Script kMarkAndRemove{
    "redis.call('SET', KEYS[2], '1', 'EX', ARGV[1]) redis.call('DEL', KEYS[1]) return 1",
    "b202c9e9c268ec19d0f0a9b69e701c4fab1b2ff7"};

// The session's ticket, then the ticket's user: the user when both are there, 0 when the
// ticket is gone, nil when the session is. The ticket key is made in the script (prefix in
// ARGV[1]), which a single Redis or a Sentinel-run primary allows; a cluster would not. A
// key holding another type reads as missing, as with GET.
constexpr Script kFindSessionIdentity{
    "local ticket = redis.pcall('GET', KEYS[1]) "
    "if type(ticket) ~= 'string' then return false end "
    "local user = redis.pcall('GET', ARGV[1] .. ticket) "
    "if type(user) ~= 'string' then return 0 end "
    "return user",
    "c22490cbd03c50ee017174984b21f2409148d91e"};

// Commands start EVALSHA <digest>; run_script swaps in EVAL <text> when Redis asks for it.
std::array<std::string_view, 7> record_command(std::string_view ticket_key,
                                               std::string_view mark_key, std::string_view user,
                                               std::string_view seconds) {
  return {"EVALSHA", kRecordUnlessLoggedOut.sha1, "2", ticket_key, mark_key, user, seconds};
}

std::array<std::string_view, 9> sign_in_command(std::string_view ticket_key,
                                                std::string_view session_key,
                                                std::string_view mark_key, std::string_view user,
                                                std::string_view ticket, std::string_view seconds) {
  return {"EVALSHA", kSignIn.sha1, "3", ticket_key, session_key, mark_key, user, ticket, seconds};
}

std::array<std::string_view, 6> log_out_command(std::string_view ticket_key,
                                                std::string_view mark_key,
                                                std::string_view seconds) {
  return {"EVALSHA", kMarkAndRemove.sha1, "2", ticket_key, mark_key, seconds};
}

std::array<std::string_view, 5> find_session_identity_command(std::string_view session_key,
                                                              std::string_view ticket_prefix) {
  return {"EVALSHA", kFindSessionIdentity.sha1, "1", session_key, ticket_prefix};
}

std::vector<std::string_view> with_source(std::span<const std::string_view> command,
                                          const Script& script) {
  std::vector<std::string_view> whole(command.begin(), command.end());
  whole[0] = "EVAL";
  whole[1] = script.source;
  return whole;
}

std::string hex(const SessionDigest& digest) {
  std::string digits;
  digits.reserve(digest.size() * 2);
  for (const unsigned char byte : digest) text::append_hex(digits, byte);
  return digits;
}

std::string whole_seconds(std::chrono::seconds duration) {
  return std::to_string(std::max<long long>(1, duration.count()));
}

// The script by its digest, or whole when Redis does not know it.
boost::asio::awaitable<Reply> run_script(redis::Client& client, const Script& script,
                                         std::span<const std::string_view> command) {
  Reply reply = co_await client.command(command);
  if (reply.kind != Reply::Kind::error || !reply.text.starts_with("NOSCRIPT")) co_return reply;
  const auto whole = with_source(command, script);
  co_return co_await client.command(whole);
}

}  // namespace

RedisSessionStore::RedisSessionStore(RedisStoreSettings settings)
    : settings_(std::move(settings)),
      lifetime_seconds_(whole_seconds(settings_.lifetime)),
      logout_memory_seconds_(whole_seconds(settings_.logout_memory)),
      ticket_key_prefix_(settings_.key_prefix + "ticket:"),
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
  return ticket_key_prefix_ + std::string(ticket);
}

// A digest: a notice naming a huge ticket costs Redis no more than any other.
std::string RedisSessionStore::logout_mark_key(std::string_view ticket) const {
  return settings_.key_prefix + "logged-out:" + hex(session_digest(ticket));
}

std::string RedisSessionStore::failure(const Reply& reply) const {
  const bool said_why = reply.kind == Reply::Kind::failed || reply.kind == Reply::Kind::error;
  return "session store: " + redis::describe(settings_.client.server) + ": " +
         (said_why ? reply.text : "unexpected reply");
}

boost::asio::awaitable<StoreLookup<std::string>> RedisSessionStore::get(std::string_view key) {
  const auto command = get_command(key);
  Reply reply = co_await client_.command(command);
  switch (reply.kind) {
    case Reply::Kind::string: co_return StoreLookup<std::string>::of(std::move(reply.text));
    case Reply::Kind::nil: co_return StoreLookup<std::string>::none();
    // Whatever else holds the key, it is not one of ours.
    case Reply::Kind::error:
      if (reply.text.starts_with("WRONGTYPE")) co_return StoreLookup<std::string>::none();
      break;
    default: break;
  }
  co_return StoreLookup<std::string>::failure_of(failure(reply));
}

boost::asio::awaitable<StoreChange> RedisSessionStore::run_change(
    std::span<const std::string_view> command) {
  const Reply reply = co_await client_.command(command);
  co_return change_of(reply);
}

StoreChange RedisSessionStore::change_of(const Reply& reply) const {
  if (reply.kind == Reply::Kind::status || reply.kind == Reply::Kind::integer) return {};
  return StoreChange::failure_of(failure(reply));
}

boost::asio::awaitable<StoreLookup<std::string>> RedisSessionStore::find_session(
    std::string_view session_id) {
  co_return co_await get(session_key(session_id));
}

boost::asio::awaitable<StoreLookup<IdentityHandle>> RedisSessionStore::find_ticket(
    std::string_view ticket) {
  auto user = co_await get(ticket_key(ticket));
  if (!user.found()) co_return StoreLookup<IdentityHandle>{user.outcome, nullptr, user.failure};
  co_return StoreLookup<IdentityHandle>::of(
      std::make_shared<const ValidatedIdentity>(ValidatedIdentity{std::move(user.value)}));
}

boost::asio::awaitable<StoreLookup<IdentityHandle>> RedisSessionStore::find_session_identity(
    std::string_view session_id) {
  const std::string key = session_key(session_id);
  const auto command = find_session_identity_command(key, ticket_key_prefix_);
  Reply reply = co_await run_script(client_, kFindSessionIdentity, command);
  switch (reply.kind) {
    case Reply::Kind::string:
      co_return StoreLookup<IdentityHandle>::of(
          std::make_shared<const ValidatedIdentity>(ValidatedIdentity{std::move(reply.text)}));
    case Reply::Kind::integer: co_return StoreLookup<IdentityHandle>::of(nullptr);
    case Reply::Kind::nil: co_return StoreLookup<IdentityHandle>::none();
    default: break;
  }
  co_return StoreLookup<IdentityHandle>::failure_of(failure(reply));
}

boost::asio::awaitable<StoreChange> RedisSessionStore::record_ticket(std::string_view ticket,
                                                                     IdentityHandle identity) {
  if (!identity) co_return StoreChange::failure_of("no identity to record");
  const std::string key = ticket_key(ticket);
  const std::string mark = logout_mark_key(ticket);
  const auto command = record_command(key, mark, identity->user, lifetime_seconds_);
  const Reply reply = co_await run_script(client_, kRecordUnlessLoggedOut, command);
  co_return change_of(reply);
}

boost::asio::awaitable<StoreChange> RedisSessionStore::bind_session(std::string_view session_id,
                                                                    std::string_view ticket) {
  const std::string key = session_key(session_id);
  const auto command = set_command(key, ticket, lifetime_seconds_);
  co_return co_await run_change(command);
}

boost::asio::awaitable<StoreLookup<IdentityHandle>> RedisSessionStore::sign_in_session(
    std::string_view session_id, std::string_view ticket, IdentityHandle identity) {
  if (!identity) co_return StoreLookup<IdentityHandle>::failure_of("no identity to record");
  const std::string key = ticket_key(ticket);
  const std::string session = session_key(session_id);
  const std::string mark = logout_mark_key(ticket);
  const auto command =
      sign_in_command(key, session, mark, identity->user, ticket, lifetime_seconds_);
  const Reply reply = co_await run_script(client_, kSignIn, command);
  if (reply.kind != Reply::Kind::integer)
    co_return StoreLookup<IdentityHandle>::failure_of(failure(reply));
  co_return StoreLookup<IdentityHandle>::of(reply.integer == 1 ? std::move(identity) : nullptr);
}

boost::asio::awaitable<StoreChange> RedisSessionStore::log_out_ticket(std::string_view ticket) {
  const std::string key = ticket_key(ticket);
  const std::string mark = logout_mark_key(ticket);
  const auto command = log_out_command(key, mark, logout_memory_seconds_);
  const Reply reply = co_await run_script(client_, kMarkAndRemove, command);
  co_return change_of(reply);
}

boost::asio::awaitable<StoreChange> RedisSessionStore::remove_ticket(std::string_view ticket) {
  const std::string key = ticket_key(ticket);
  const auto command = delete_command(key);
  co_return co_await run_change(command);
}

boost::asio::awaitable<StoreChange> RedisSessionStore::remove_session(std::string_view session_id) {
  const std::string key = session_key(session_id);
  const auto command = delete_command(key);
  co_return co_await run_change(command);
}

}  // namespace greeter::signon

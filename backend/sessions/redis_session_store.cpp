#include "backend/sessions/redis_session_store.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

namespace greeter::sessions {
namespace {

using redis::Reply;

// Commands are built outside the coroutines: braced lists inside them trip GCC 12.
std::array<std::string_view, 2> get_command(std::string_view key) {
  return {"GET", key};
}

// A script Redis runs by its SHA-1 (EVALSHA) once it has seen it, so the text goes over
// the wire and through Redis's hashing only when Redis does not know it yet: after a
// restart, a failover or SCRIPT FLUSH. The digest is written out with the text; the tests
// check that Redis runs each by its digest.
struct Script {
  std::string_view source;
  std::string_view sha1;  // hex SHA-1 of `source`, as Redis names the script
};

// Counts a validation of the ticket in, for as long as a validation may take.
constexpr Script kBeginValidation{
    "redis.call('INCR', KEYS[1]) redis.call('EXPIRE', KEYS[1], ARGV[1]) return 1",
    "8b02c237cfce2bed9ffc70a832efd7ab16e0aa76"};

// Counts it out; the last one out takes the notice's mark with it.
constexpr Script kEndValidation{
    "if redis.call('DECR', KEYS[1]) <= 0 then redis.call('DEL', KEYS[1], KEYS[2]) end return 1",
    "f52e7e10f5094c22500f928b7a1342e0501f4ea1"};

// The sign-in in one step: ends the validation and, unless a notice marked the ticket
// meanwhile, binds the session to it (its value carrying the user, so a greeting is one
// GET) and lists the session under the ticket. The ticket's other sessions follow it, as
// in memory: signing in with it again signs them in again, as the user it now names. 1
// when signed in, 0 when the mark refused it.
constexpr Script kSignIn{
    "local refused = redis.call('EXISTS', KEYS[4]) == 1 "
    "if redis.call('DECR', KEYS[3]) <= 0 then redis.call('DEL', KEYS[3], KEYS[4]) end "
    "if refused then return 0 end "
    "redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2]) "
    "redis.call('SADD', KEYS[2], KEYS[1]) "
    "redis.call('EXPIRE', KEYS[2], ARGV[2]) "
    "local digest = string.sub(ARGV[1], 1, 64) "
    "for _, key in ipairs(redis.call('SMEMBERS', KEYS[2])) do "
    "if key ~= KEYS[1] then "
    "local value = redis.pcall('GET', key) "
    "if type(value) == 'string' and string.sub(value, 1, 64) == digest then "
    "redis.call('SET', key, ARGV[1], 'KEEPTTL') end end end "
    "return 1",
    "7577d3e3acf19ccfadb6a470b52de2b8340a9f88"};

// Marks every session listed as signed in with the ticket as logged out (keeping its
// expiry, so the browser is told to drop its cookie until then). The listed sessions are
// not the script's declared keys, which a single Redis or a Sentinel-run primary allows; a
// cluster would not. The list stays, for a later sign-in with the ticket.
#define GREETER_SIGN_OUT_LISTED                                                        \
  "local function sign_out_listed(sessions, signed_in, logged_out) "                   \
  "for _, key in ipairs(redis.call('SMEMBERS', sessions)) do "                         \
  "local value = redis.pcall('GET', key) "                                             \
  "if type(value) == 'string' and string.sub(value, 1, #signed_in) == signed_in then " \
  "redis.call('SET', key, logged_out, 'KEEPTTL') end end end "

// A logout notice: marks the ticket only while a validation of it runs, then signs its
// sessions out; with the whole ticket as well (ARGV[3], keys 4 and 5), also those the
// previous version listed under it. Above 0 when the ticket had signed someone in.
constexpr Script kLogOut{
    GREETER_SIGN_OUT_LISTED
    "if redis.call('EXISTS', KEYS[2]) == 1 then redis.call('SET', KEYS[3], '1', 'EX', ARGV[2]) end "
    "local known = redis.call('EXISTS', KEYS[1]) "
    "sign_out_listed(KEYS[1], ARGV[1] .. ':', ARGV[1] .. '!') "
    "if #KEYS == 5 then "
    "known = known + redis.call('DEL', KEYS[4]) + redis.call('EXISTS', KEYS[5]) "
    "local length = tostring(#ARGV[3]) "
    "sign_out_listed(KEYS[5], length .. ':' .. ARGV[3], length .. '!' .. ARGV[3]) end "
    "return known",
    "83e3fa38abbffccf998cdbc7a12a044870f64434"};

// A sign-out: logs out the ticket the session's value names (its digest, or the whole
// ticket as the previous version wrote it), takes the session off the ticket's list (the
// list too once empty), then removes the session. The lists' keys are built from ARGV[1],
// our prefix.
constexpr Script kSignOut{
    GREETER_SIGN_OUT_LISTED
    "local function leave(sessions, signed_in, logged_out) "
    "sign_out_listed(sessions, signed_in, logged_out) "
    "redis.pcall('SREM', sessions, KEYS[1]) "
    "if redis.pcall('SCARD', sessions) == 0 then redis.call('DEL', sessions) end end "
    "local value = redis.pcall('GET', KEYS[1]) "
    "if type(value) == 'string' then "
    "local digest = string.match(value, '^(' .. string.rep('%x', 64) .. ')[:!]') "
    "if digest then "
    "leave(ARGV[1] .. 'ticket-sessions:' .. digest, digest .. ':', digest .. '!') "
    "else "
    "local digits = string.match(value, '^(%d+)[:!]') "
    "if digits then "
    "local ticket = string.sub(value, #digits + 2, #digits + 1 + tonumber(digits)) "
    "redis.call('DEL', ARGV[1] .. 'ticket:' .. ticket) "
    "leave(ARGV[1] .. 'ticket-sessions:' .. ticket, digits .. ':' .. ticket, "
    "digits .. '!' .. ticket) end end end "
    "return redis.call('DEL', KEYS[1])",
    "6971ece192bda42b68f5ae9de4bc194f408a1808"};

#undef GREETER_SIGN_OUT_LISTED

// Commands start EVALSHA <digest>; run_script swaps in EVAL <text> when Redis asks for it.
std::array<std::string_view, 5> begin_command(std::string_view validating,
                                              std::string_view seconds) {
  return {"EVALSHA", kBeginValidation.sha1, "1", validating, seconds};
}

std::array<std::string_view, 5> end_command(std::string_view validating, std::string_view mark) {
  return {"EVALSHA", kEndValidation.sha1, "2", validating, mark};
}

std::array<std::string_view, 9> sign_in_command(std::string_view session, std::string_view sessions,
                                                std::string_view validating, std::string_view mark,
                                                std::string_view value, std::string_view seconds) {
  return {"EVALSHA", kSignIn.sha1, "4", session, sessions, validating, mark, value, seconds};
}

// The last three arguments only with the whole ticket.
std::vector<std::string_view> log_out_command(std::string_view sessions,
                                              std::string_view validating, std::string_view mark,
                                              std::string_view named, std::string_view named_list,
                                              std::string_view digest, std::string_view seconds,
                                              std::string_view ticket) {
  std::vector<std::string_view> command{"EVALSHA", kLogOut.sha1, ticket.empty() ? "3" : "5",
                                        sessions,  validating,   mark};
  if (!ticket.empty()) command.insert(command.end(), {named, named_list});
  command.insert(command.end(), {digest, seconds});
  if (!ticket.empty()) command.push_back(ticket);
  return command;
}

std::array<std::string_view, 5> sign_out_command(std::string_view session,
                                                 std::string_view prefix) {
  return {"EVALSHA", kSignOut.sha1, "1", session, prefix};
}

std::vector<std::string_view> with_source(std::span<const std::string_view> command,
                                          const Script& script) {
  std::vector<std::string_view> whole(command.begin(), command.end());
  whole[0] = "EVAL";
  whole[1] = script.source;
  return whole;
}

// The user a session's value names; none when its ticket was logged out; absent when the
// value is in no form of ours. "<hex digest>:<user>" and "<hex digest>!" are this version's
// forms; "<ticket length>:<ticket><user>" and "<ticket length>!<ticket>" the previous one's.
// Neither can be read as the other: the previous forms have their mark within 8 bytes.
StoreLookup<IdentityHandle> read_session_value(std::string value) {
  const auto identity = [&value](std::size_t user_starts) {
    value.erase(0, user_starts);
    return StoreLookup<IdentityHandle>::of(
        std::make_shared<const ValidatedIdentity>(ValidatedIdentity{std::move(value)}));
  };
  constexpr std::size_t kHexDigits = 64;
  const bool digest_first = value.size() > kHexDigits &&
                            std::all_of(value.begin(), value.begin() + kHexDigits, [](char c) {
                              return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                            });
  if (digest_first) {
    if (value[kHexDigits] == ':') return identity(kHexDigits + 1);
    if (value[kHexDigits] == '!' && value.size() == kHexDigits + 1)
      return StoreLookup<IdentityHandle>::of(nullptr);
    return StoreLookup<IdentityHandle>::none();
  }
  std::size_t length = 0;
  std::size_t digits = 0;
  // Seven digits: more than any ticket a request can carry.
  while (digits < value.size() && digits < 7 && value[digits] >= '0' && value[digits] <= '9') {
    length = length * 10 + static_cast<std::size_t>(value[digits] - '0');
    ++digits;
  }
  if (digits > 0 && digits < value.size()) {
    const std::size_t rest = value.size() - digits - 1;
    if (value[digits] == ':' && length <= rest) return identity(digits + 1 + length);
    if (value[digits] == '!' && length == rest) return StoreLookup<IdentityHandle>::of(nullptr);
  }
  return StoreLookup<IdentityHandle>::none();
}

std::string whole_seconds(std::chrono::seconds duration) {
  return std::to_string(std::max<long long>(1, duration.count()));
}

std::string hex(const DigestBytes& digest) {
  std::string text;
  text.reserve(digest.size() * 2);
  append_hex(text, digest);
  return text;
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
      client_(settings_.client) {}

boost::asio::awaitable<std::optional<std::string>> RedisSessionStore::check() {
  auto problem = co_await client_.check();
  if (!problem) co_return std::nullopt;
  co_return "session store: " + *problem;
}

std::string RedisSessionStore::key(std::string_view kind, const DigestBytes& digest) const {
  std::string whole;
  whole.reserve(settings_.key_prefix.size() + kind.size() + digest.size() * 2);
  whole.append(settings_.key_prefix).append(kind);
  append_hex(whole, digest);
  return whole;
}

std::string RedisSessionStore::named_key(std::string_view kind, std::string_view name) const {
  std::string whole;
  whole.reserve(settings_.key_prefix.size() + kind.size() + name.size());
  whole.append(settings_.key_prefix).append(kind).append(name);
  return whole;
}

std::string RedisSessionStore::failure(const Reply& reply) const {
  const bool said_why = reply.kind == Reply::Kind::failed || reply.kind == Reply::Kind::error;
  return "session store: " + redis::describe(settings_.client.server) + ": " +
         (said_why ? reply.text : "unexpected reply");
}

StoreChange RedisSessionStore::change_of(const Reply& reply) const {
  if (reply.kind == Reply::Kind::status || reply.kind == Reply::Kind::integer) return {};
  return StoreChange::failure_of(failure(reply));
}

boost::asio::awaitable<StoreLookup<IdentityHandle>> RedisSessionStore::find_session_identity(
    SessionDigest session) {
  const std::string session_key = key("session:", session.bytes);
  const auto command = get_command(session_key);
  Reply reply = co_await client_.command(command);
  switch (reply.kind) {
    case Reply::Kind::string: co_return read_session_value(std::move(reply.text));
    case Reply::Kind::nil: co_return StoreLookup<IdentityHandle>::none();
    // Whatever else holds the key, it is not one of ours.
    case Reply::Kind::error:
      if (reply.text.starts_with("WRONGTYPE")) co_return StoreLookup<IdentityHandle>::none();
      break;
    default: break;
  }
  co_return StoreLookup<IdentityHandle>::failure_of(failure(reply));
}

boost::asio::awaitable<StoreChange> RedisSessionStore::begin_validation(TicketDigest ticket) {
  const std::string validating = key("validating:", ticket.bytes);
  const auto command = begin_command(validating, logout_memory_seconds_);
  const Reply reply = co_await run_script(client_, kBeginValidation, command);
  co_return change_of(reply);
}

boost::asio::awaitable<StoreChange> RedisSessionStore::end_validation(TicketDigest ticket) {
  const std::string validating = key("validating:", ticket.bytes);
  const std::string mark = key("logged-out:", ticket.bytes);
  const auto command = end_command(validating, mark);
  const Reply reply = co_await run_script(client_, kEndValidation, command);
  co_return change_of(reply);
}

boost::asio::awaitable<StoreLookup<IdentityHandle>> RedisSessionStore::sign_in_session(
    SessionDigest session, TicketDigest ticket, IdentityHandle identity) {
  if (!identity) co_return StoreLookup<IdentityHandle>::failure_of("no identity to record");
  const std::string session_key = key("session:", session.bytes);
  const std::string sessions = key("ticket-sessions:", ticket.bytes);
  const std::string validating = key("validating:", ticket.bytes);
  const std::string mark = key("logged-out:", ticket.bytes);
  std::string value = hex(ticket.bytes);
  value.append(1, ':').append(identity->user);
  const auto command =
      sign_in_command(session_key, sessions, validating, mark, value, lifetime_seconds_);
  const Reply reply = co_await run_script(client_, kSignIn, command);
  if (reply.kind != Reply::Kind::integer)
    co_return StoreLookup<IdentityHandle>::failure_of(failure(reply));
  co_return StoreLookup<IdentityHandle>::of(reply.integer == 1 ? std::move(identity) : nullptr);
}

boost::asio::awaitable<StoreChange> RedisSessionStore::log_out_ticket(NoticedTicket ticket) {
  const std::string sessions = key("ticket-sessions:", ticket.digest.bytes);
  const std::string validating = key("validating:", ticket.digest.bytes);
  const std::string mark = key("logged-out:", ticket.digest.bytes);
  const std::string digest = hex(ticket.digest.bytes);
  // Keys of the previous version, named by the whole ticket.
  const std::string named = ticket.name.empty() ? "" : named_key("ticket:", ticket.name);
  const std::string named_list =
      ticket.name.empty() ? "" : named_key("ticket-sessions:", ticket.name);
  const auto command = log_out_command(sessions, validating, mark, named, named_list, digest,
                                       logout_memory_seconds_, ticket.name);
  const Reply reply = co_await run_script(client_, kLogOut, command);
  StoreChange change = change_of(reply);
  change.known = change.made && reply.kind == Reply::Kind::integer && reply.integer > 0;
  co_return change;
}

boost::asio::awaitable<StoreChange> RedisSessionStore::ping() {
  static constexpr std::array<std::string_view, 1> kPing{"PING"};
  const Reply reply = co_await client_.command(kPing);
  if (reply.is_status("PONG")) co_return StoreChange{};
  co_return StoreChange::failure_of(failure(reply));
}

boost::asio::awaitable<StoreChange> RedisSessionStore::sign_out_session(SessionDigest session) {
  const std::string session_key = key("session:", session.bytes);
  const auto command = sign_out_command(session_key, settings_.key_prefix);
  const Reply reply = co_await run_script(client_, kSignOut, command);
  co_return change_of(reply);
}

}  // namespace greeter::sessions

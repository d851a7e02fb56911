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

// The sign-in in one step: unless the ticket is marked as logged out, records it, binds the
// session to it (its value carrying the user, so a greeting is one GET) and lists the
// session under the ticket. The ticket's other sessions follow it: recording the ticket
// again signs them in again, as the user it now names. 1 when signed in, 0 when the mark
// refused it.
constexpr Script kSignIn{
    "if redis.call('EXISTS', KEYS[3]) == 1 then return 0 end "
    "redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[3]) "
    "redis.call('SET', KEYS[2], ARGV[2] .. ARGV[1], 'EX', ARGV[3]) "
    "redis.call('SADD', KEYS[4], KEYS[2]) "
    "redis.call('EXPIRE', KEYS[4], ARGV[3]) "
    "for _, key in ipairs(redis.call('SMEMBERS', KEYS[4])) do "
    "if key ~= KEYS[2] then "
    "local value = redis.pcall('GET', key) "
    "if type(value) == 'string' and "
    "(value == ARGV[4] or string.sub(value, 1, #ARGV[2]) == ARGV[2]) then "
    "redis.call('SET', key, ARGV[2] .. ARGV[1], 'KEEPTTL') end end end "
    "return 1",
    "160db3455a828fa6c61866455144be44956a8fc2"};

// Binds the session to the ticket with the user recorded for it, or as logged out when the
// ticket is not there, and lists the session under the ticket.
constexpr Script kBindSession{
    "local user = redis.pcall('GET', KEYS[1]) "
    "if type(user) == 'string' then redis.call('SET', KEYS[2], ARGV[1] .. user, 'EX', ARGV[3]) "
    "else redis.call('SET', KEYS[2], ARGV[2], 'EX', ARGV[3]) end "
    "redis.call('SADD', KEYS[3], KEYS[2]) "
    "redis.call('EXPIRE', KEYS[3], ARGV[3]) return 1",
    "c7fc7d436f576927e338d579e3d7f345637e46f1"};

// Removes the ticket and marks every session still bound to it as logged out (keeping its
// expiry, so the browser is told to drop its cookie until then). With a lifetime in
// ARGV[1], first marks the ticket as logged out for that long. The sessions listed under
// the ticket are the script's own keys, which a single Redis or a Sentinel-run primary
// allows; a cluster would not. The list stays for a later sign-in with the ticket.
constexpr Script kRemoveTicket{
    "if ARGV[1] ~= '' then redis.call('SET', KEYS[2], '1', 'EX', ARGV[1]) end "
    "redis.call('DEL', KEYS[1]) "
    "for _, key in ipairs(redis.call('SMEMBERS', KEYS[3])) do "
    "local value = redis.pcall('GET', key) "
    "if type(value) == 'string' and string.sub(value, 1, #ARGV[2]) == ARGV[2] then "
    "redis.call('SET', key, ARGV[3], 'KEEPTTL') end end "
    "return 1",
    "4013b259e5e4a3922d66bdb30a1a9b9bb70ff757"};

// Removes the session, and its entry in its ticket's list (the list too once empty). The
// list's key is ARGV[1] (the lists' prefix) followed by the ticket read from the session's
// value.
constexpr Script kRemoveSession{
    "local value = redis.pcall('GET', KEYS[1]) "
    "if type(value) == 'string' then "
    "local digits = string.match(value, '^(%d+)[:!]') "
    "if digits then "
    "local sessions = ARGV[1] .. string.sub(value, #digits + 2, #digits + 1 + tonumber(digits)) "
    "redis.pcall('SREM', sessions, KEYS[1]) "
    "if redis.pcall('SCARD', sessions) == 0 then redis.call('DEL', sessions) end end end "
    "return redis.call('DEL', KEYS[1])",
    "905943b1490ee13555fa844e273e6db0eb3e83bb"};

// Commands start EVALSHA <digest>; run_script swaps in EVAL <text> when Redis asks for it.
std::array<std::string_view, 7> record_command(std::string_view ticket_key,
                                               std::string_view mark_key, std::string_view user,
                                               std::string_view seconds) {
  return {"EVALSHA", kRecordUnlessLoggedOut.sha1, "2", ticket_key, mark_key, user, seconds};
}

std::array<std::string_view, 11> sign_in_command(
    std::string_view ticket_key, std::string_view session_key, std::string_view mark_key,
    std::string_view sessions_key, std::string_view user, std::string_view signed_in_prefix,
    std::string_view seconds, std::string_view logged_out) {
  return {"EVALSHA", kSignIn.sha1,     "4",     ticket_key, session_key, mark_key, sessions_key,
          user,      signed_in_prefix, seconds, logged_out};
}

std::array<std::string_view, 9> bind_command(
    std::string_view ticket_key, std::string_view session_key, std::string_view sessions_key,
    std::string_view bound_prefix, std::string_view logged_out, std::string_view seconds) {
  return {"EVALSHA",    kBindSession.sha1, "3",        ticket_key, session_key,
          sessions_key, bound_prefix,      logged_out, seconds};
}

std::array<std::string_view, 9> remove_ticket_command(
    std::string_view ticket_key, std::string_view mark_key, std::string_view sessions_key,
    std::string_view mark_seconds, std::string_view bound_prefix, std::string_view logged_out) {
  return {"EVALSHA",    kRemoveTicket.sha1, "3",          ticket_key, mark_key,
          sessions_key, mark_seconds,       bound_prefix, logged_out};
}

std::array<std::string_view, 5> remove_session_command(std::string_view session_key,
                                                       std::string_view sessions_key_prefix) {
  return {"EVALSHA", kRemoveSession.sha1, "1", session_key, sessions_key_prefix};
}

std::vector<std::string_view> with_source(std::span<const std::string_view> command,
                                          const Script& script) {
  std::vector<std::string_view> whole(command.begin(), command.end());
  whole[0] = "EVAL";
  whole[1] = script.source;
  return whole;
}

// A session's value: "<ticket length>:<ticket><user>" while it is signed in, and
// "<ticket length>!<ticket>" once its ticket was logged out. A value in neither form is a
// ticket alone, as sessions were kept before they carried the user; such a session is read
// through its ticket's key.
struct SessionValue {
  enum class Form { signed_in, logged_out, ticket_only };
  Form form = Form::ticket_only;
  std::string_view ticket;
  std::size_t user_starts = 0;  // when signed in
};

SessionValue read_session_value(std::string_view value) {
  std::size_t length = 0;
  std::size_t digits = 0;
  // Seven digits: more than any ticket a request can carry.
  while (digits < value.size() && digits < 7 && value[digits] >= '0' && value[digits] <= '9') {
    length = length * 10 + static_cast<std::size_t>(value[digits] - '0');
    ++digits;
  }
  if (digits > 0 && digits < value.size()) {
    const std::string_view rest = value.substr(digits + 1);
    if (value[digits] == ':' && length <= rest.size()) {
      return {SessionValue::Form::signed_in, rest.substr(0, length), digits + 1 + length};
    }
    if (value[digits] == '!' && length == rest.size()) {
      return {SessionValue::Form::logged_out, rest, 0};
    }
  }
  return {SessionValue::Form::ticket_only, value, 0};
}

// "<ticket length><mark><ticket>", in one allocation.
std::string marked_ticket(std::string_view ticket, char mark) {
  const std::string length = std::to_string(ticket.size());
  std::string value;
  value.reserve(length.size() + 1 + ticket.size());
  value.append(length).append(1, mark).append(ticket);
  return value;
}

// What a signed-in session's value starts with; the user follows.
std::string signed_in_prefix(std::string_view ticket) {
  return marked_ticket(ticket, ':');
}

std::string logged_out_value(std::string_view ticket) {
  return marked_ticket(ticket, '!');
}

// Our prefix, the kind of key and what names it, in one allocation.
std::string key(std::string_view prefix, std::string_view kind, std::string_view name) {
  std::string whole;
  whole.reserve(prefix.size() + kind.size() + name.size());
  whole.append(prefix).append(kind).append(name);
  return whole;
}

// Our prefix, the kind of key and a digest's hex digits, in one allocation.
std::string digest_key(std::string_view prefix, std::string_view kind,
                       const SessionDigest& digest) {
  std::string whole;
  whole.reserve(prefix.size() + kind.size() + digest.size() * 2);
  whole.append(prefix).append(kind);
  for (const unsigned char byte : digest) text::append_hex(whole, byte);
  return whole;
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
      client_(settings_.client) {}

boost::asio::awaitable<std::optional<std::string>> RedisSessionStore::check() {
  auto problem = co_await client_.check();
  if (!problem) co_return std::nullopt;
  co_return "session store: " + *problem;
}

std::string RedisSessionStore::session_key(std::string_view session_id) const {
  return digest_key(settings_.key_prefix, "session:", session_digest(session_id));
}

std::string RedisSessionStore::ticket_key(std::string_view ticket) const {
  return key(settings_.key_prefix, "ticket:", ticket);
}

std::string RedisSessionStore::sessions_key(std::string_view ticket) const {
  return key(settings_.key_prefix, "ticket-sessions:", ticket);
}

// A digest: a notice naming a huge ticket costs Redis no more than any other.
std::string RedisSessionStore::logout_mark_key(std::string_view ticket) const {
  return digest_key(settings_.key_prefix, "logged-out:", session_digest(ticket));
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

StoreChange RedisSessionStore::change_of(const Reply& reply) const {
  if (reply.kind == Reply::Kind::status || reply.kind == Reply::Kind::integer) return {};
  return StoreChange::failure_of(failure(reply));
}

boost::asio::awaitable<StoreLookup<std::string>> RedisSessionStore::find_session(
    std::string_view session_id) {
  auto value = co_await get(session_key(session_id));
  if (!value.found()) co_return value;
  co_return StoreLookup<std::string>::of(std::string(read_session_value(value.value).ticket));
}

boost::asio::awaitable<StoreLookup<IdentityHandle>> RedisSessionStore::find_ticket(
    std::string_view ticket) {
  auto user = co_await get(ticket_key(ticket));
  if (!user.found()) co_return StoreLookup<IdentityHandle>{user.outcome, nullptr, user.failure};
  co_return StoreLookup<IdentityHandle>::of(
      std::make_shared<const ValidatedIdentity>(ValidatedIdentity{std::move(user.value)}));
}

// One GET: the session's value carries its user.
boost::asio::awaitable<StoreLookup<IdentityHandle>> RedisSessionStore::find_session_identity(
    std::string_view session_id) {
  auto value = co_await get(session_key(session_id));
  if (!value.found()) co_return StoreLookup<IdentityHandle>{value.outcome, nullptr, value.failure};
  const SessionValue session = read_session_value(value.value);
  switch (session.form) {
    case SessionValue::Form::signed_in: {
      value.value.erase(0, session.user_starts);
      co_return StoreLookup<IdentityHandle>::of(
          std::make_shared<const ValidatedIdentity>(ValidatedIdentity{std::move(value.value)}));
    }
    case SessionValue::Form::logged_out: co_return StoreLookup<IdentityHandle>::of(nullptr);
    case SessionValue::Form::ticket_only: break;
  }
  auto identity = co_await find_ticket(session.ticket);
  if (identity.failed()) co_return identity;
  co_return StoreLookup<IdentityHandle>::of(std::move(identity.value));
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
  const std::string key = ticket_key(ticket);
  const std::string session = session_key(session_id);
  const std::string sessions = sessions_key(ticket);
  const std::string prefix = signed_in_prefix(ticket);
  const std::string logged_out = logged_out_value(ticket);
  const auto command = bind_command(key, session, sessions, prefix, logged_out, lifetime_seconds_);
  const Reply reply = co_await run_script(client_, kBindSession, command);
  co_return change_of(reply);
}

boost::asio::awaitable<StoreLookup<IdentityHandle>> RedisSessionStore::sign_in_session(
    std::string_view session_id, std::string_view ticket, IdentityHandle identity) {
  if (!identity) co_return StoreLookup<IdentityHandle>::failure_of("no identity to record");
  const std::string key = ticket_key(ticket);
  const std::string session = session_key(session_id);
  const std::string mark = logout_mark_key(ticket);
  const std::string sessions = sessions_key(ticket);
  const std::string prefix = signed_in_prefix(ticket);
  const std::string logged_out = logged_out_value(ticket);
  const auto command = sign_in_command(key, session, mark, sessions, identity->user, prefix,
                                       lifetime_seconds_, logged_out);
  const Reply reply = co_await run_script(client_, kSignIn, command);
  if (reply.kind != Reply::Kind::integer)
    co_return StoreLookup<IdentityHandle>::failure_of(failure(reply));
  co_return StoreLookup<IdentityHandle>::of(reply.integer == 1 ? std::move(identity) : nullptr);
}

boost::asio::awaitable<StoreChange> RedisSessionStore::log_out_ticket(std::string_view ticket) {
  co_return co_await remove_ticket_marked(ticket, logout_memory_seconds_);
}

boost::asio::awaitable<StoreChange> RedisSessionStore::remove_ticket(std::string_view ticket) {
  co_return co_await remove_ticket_marked(ticket, "");
}

boost::asio::awaitable<StoreChange> RedisSessionStore::remove_ticket_marked(
    std::string_view ticket, std::string_view mark_seconds) {
  const std::string key = ticket_key(ticket);
  const std::string mark = logout_mark_key(ticket);
  const std::string sessions = sessions_key(ticket);
  const std::string prefix = signed_in_prefix(ticket);
  const std::string logged_out = logged_out_value(ticket);
  const auto command = remove_ticket_command(key, mark, sessions, mark_seconds, prefix, logged_out);
  const Reply reply = co_await run_script(client_, kRemoveTicket, command);
  co_return change_of(reply);
}

boost::asio::awaitable<StoreChange> RedisSessionStore::remove_session(std::string_view session_id) {
  const std::string key = session_key(session_id);
  const std::string sessions_prefix = sessions_key("");
  const auto command = remove_session_command(key, sessions_prefix);
  const Reply reply = co_await run_script(client_, kRemoveSession, command);
  co_return change_of(reply);
}

}  // namespace greeter::signon

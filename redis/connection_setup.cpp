// How a connection gets to a ready server: the sentinels asked for the primary (and kept
// listening for news of another), the socket opened, AUTH, SELECT and a check of the role.
#include "redis/connection.hpp"
#include "redis/sentinel_answers.hpp"

#include "platform/platform.hpp"
#include "text/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <iterator>
#include <variant>

namespace greeter::redis {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// Probes find a server that vanished while the connection was idle; as the service's own.
constexpr int kKeepAliveSeconds = 15;

std::string command_bytes(std::initializer_list<std::string_view> arguments) {
  return format_command(std::span(arguments.begin(), arguments.size()));
}

}  // namespace

asio::awaitable<Connection::Failure> Connection::establish() {
  const ServerAddress& server = core_->settings.server;
  HostPort primary{server.host, server.port};
  if (through_sentinels()) {
    if (Failure failure = co_await ask_sentinels(primary)) co_return failure;
  }
  start_step();
  Failure failure = co_await open(socket_, primary);
  if (!failure) failure = co_await set_up(primary);
  step_deadline_.reset();
  if (failure && through_sentinels())
    failure = "primary " + host_and_port(primary) + ": " + *failure;
  co_return failure;
}

asio::awaitable<Connection::Failure> Connection::ask_sentinels(HostPort& primary) {
  const std::vector<HostPort>& sentinels = core_->settings.server.sentinels;
  std::string reasons;
  for (std::size_t i = 0; i < sentinels.size() && state_ != State::closed; ++i) {
    const std::size_t turn = (sentinel_turn_ + i) % sentinels.size();
    start_step();
    // The link asked is the one a cut closes; the one before it says nothing more.
    drop_sentinel();
    const auto link = std::make_shared<SentinelLink>(executor_);
    sentinel_ = link;
    Failure failure = co_await open(link->socket, sentinels[turn]);
    if (!failure) failure = co_await ask_sentinel(*link, primary);
    step_deadline_.reset();
    if (!failure) {
      sentinel_turn_ = turn;
      asio::co_spawn(executor_, watch_switches(shared_from_this(), link), asio::detached);
      co_return std::nullopt;
    }
    if (sentinel_ == link) drop_sentinel();
    if (!reasons.empty()) reasons += "; ";
    reasons += "sentinel " + host_and_port(sentinels[turn]) + ": " + *failure;
  }
  co_return reasons;
}

// Asks for the primary and stays subscribed to the sentinels' news of a new one, in one
// round trip. The password is offered first; a sentinel that needs none answers AUTH with
// an error and the rest works.
asio::awaitable<Connection::Failure> Connection::ask_sentinel(SentinelLink& link,
                                                              HostPort& primary) {
  const ServerAddress& server = core_->settings.server;
  std::string commands;
  if (!server.password.empty()) commands = command_bytes({"AUTH", server.password});
  commands += command_bytes({"SENTINEL", "get-master-addr-by-name", server.service_name});
  commands += command_bytes({"SUBSCRIBE", "+switch-master"});
  std::vector<Reply> replies(server.password.empty() ? 2 : 3);
  if (Failure failure = co_await round_trip(link.socket, link.reader, commands, replies)) {
    co_return failure;
  }
  const Reply& answer = replies[replies.size() - 2];
  auto found = primary_from(answer, server.service_name);
  if (auto* why = std::get_if<std::string>(&found)) co_return std::move(*why);
  if (auto problem = subscription_problem(replies.back())) co_return problem;
  primary = std::get<HostPort>(std::move(found));
  co_return std::nullopt;
}

// Reads the sentinel's news until the link fails or is replaced; a link that fails leaves
// the data connection as it is, to be asked again when that one ends.
asio::awaitable<void> Connection::watch_switches(std::shared_ptr<Connection> /*self*/,
                                                 std::shared_ptr<SentinelLink> link) {
  const std::string& name = core_->settings.server.service_name;
  Reply message;
  while (!co_await read_reply(link->socket, link->reader, message)) {
    if (link != sentinel_) co_return;
    if (is_switch_of(message, name)) {
      primary_moved();
      co_return;
    }
  }
}

// The server in use, or the one being tried, is no longer the primary: try again at once.
void Connection::primary_moved() {
  switch (state_) {
    case State::connecting:
    case State::ready: cut(State::moved); break;
    case State::pausing:
      state_ = State::moved;
      pause_timer_.cancel();
      break;
    case State::timed_out:
    case State::moved:
    case State::demoted:
    case State::closed: break;  // already on the way to asking again, or done
  }
}

asio::awaitable<Connection::Failure> Connection::open(tcp::socket& socket, const HostPort& peer) {
  boost::system::error_code error;
  socket.close(error);
  tcp::endpoint endpoint;
  if (const auto literal = asio::ip::make_address(peer.host, error); !error) {
    endpoint = tcp::endpoint(literal, peer.port);
  } else {
    auto [failure, results] =
        co_await resolver_.async_resolve(peer.host, std::to_string(peer.port), kAsTuple);
    if (failure || results.empty()) {
      co_return "lookup " + peer.host + ": " +
          (state_ != State::connecting
               ? why(failure)
               : text::lower_first(failure ? failure.message() : "no address"));
    }
    // A name may stand for addresses the server does not listen on (::1 beside
    // 127.0.0.1): each failed attempt moves on to the next.
    endpoint =
        std::next(results.begin(), static_cast<std::ptrdiff_t>(address_turn_ % results.size()))
            ->endpoint();
  }
  auto [failure] = co_await socket.async_connect(endpoint, kAsTuple);
  if (failure) co_return why(failure);
  socket.set_option(tcp::no_delay(true), error);
  // Writes made outside the writer's (Connection::write_queued_now) take only what the socket
  // takes at once; the socket's own operations are unchanged by this.
  socket.non_blocking(true, error);
  platform::enable_keepalive(static_cast<int>(socket.native_handle()), kKeepAliveSeconds,
                             kKeepAliveSeconds);
  co_return std::nullopt;
}

// AUTH and SELECT as configured, then PING, or ROLE through sentinels: a sentinel's word
// may be out of date, and writes must never reach a replica.
asio::awaitable<Connection::Failure> Connection::set_up(const HostPort& primary) {
  const ServerAddress& server = core_->settings.server;
  std::string commands;
  std::size_t count = 1;
  if (!server.password.empty()) {
    commands += command_bytes({"AUTH", server.password});
    ++count;
  }
  const std::string database = std::to_string(server.database);
  if (server.database != 0) {
    commands += command_bytes({"SELECT", database});
    ++count;
  }
  commands += through_sentinels() ? command_bytes({"ROLE"}) : command_bytes({"PING"});
  std::vector<Reply> replies(count);
  reader_.reset();
  if (Failure failure = co_await round_trip(socket_, reader_, commands, replies)) {
    co_return failure;
  }
  std::size_t next = 0;
  // The server's words are left out: they could echo what was sent.
  if (!server.password.empty() && !replies[next++].is_status("OK")) {
    co_return std::string("authentication refused");
  }
  if (server.database != 0 && !replies[next++].is_status("OK")) {
    co_return "select " + database + ": " + replies[next - 1].text;
  }
  const Reply& answer = replies[next];
  if (!through_sentinels()) {
    if (!answer.is_status("PONG")) co_return "unexpected answer to PING: " + answer.text;
    co_return std::nullopt;
  }
  co_return role_problem(answer, primary);
}

asio::awaitable<Connection::Failure> Connection::round_trip(tcp::socket& socket,
                                                            ReplyReader& reader,
                                                            std::string_view commands,
                                                            std::vector<Reply>& replies) {
  auto [error, written] = co_await asio::async_write(socket, asio::buffer(commands), kAsTuple);
  if (error) co_return why(error);
  for (Reply& reply : replies) {
    if (Failure failure = co_await read_reply(socket, reader, reply)) co_return failure;
  }
  co_return std::nullopt;
}

asio::awaitable<Connection::Failure> Connection::read_reply(tcp::socket& socket,
                                                            ReplyReader& reader, Reply& reply) {
  // The replies read here (hand-shake, sentinel news) are short: a buffer on the frame does.
  std::array<char, 4096> buffer;
  for (;;) {
    switch (reader.next(reply)) {
      case ReplyReader::Next::reply: co_return std::nullopt;
      case ReplyReader::Next::broken: co_return reply.text;
      case ReplyReader::Next::more_bytes_needed: break;
    }
    auto [error, read] = co_await socket.async_read_some(asio::buffer(buffer), kAsTuple);
    if (error) co_return why(error);
    if (!reader.feed(std::string_view(buffer.data(), read))) co_return std::string("out of memory");
  }
}

}  // namespace greeter::redis

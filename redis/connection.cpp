#include "redis/connection.hpp"

#include "platform/platform.hpp"
#include "text/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <variant>

namespace greeter::redis {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// Probes find a server that vanished while the connection was idle; as the service's own.
constexpr int kKeepAliveSeconds = 15;
// What one read of pipelined replies takes in: many short replies at once, a long one in a few.
constexpr std::size_t kReadChunk = 16 * 1024;
// A sentinel names the primary by address, or by host name where it announces names.
constexpr std::size_t kLongestPrimaryHost = 253;

std::string command_bytes(std::initializer_list<std::string_view> arguments) {
  return format_command(std::span(arguments.begin(), arguments.size()));
}

// SENTINEL get-master-addr-by-name answers [ip, port], or nil for a name it does not watch.
std::variant<HostPort, std::string> primary_from(const Reply& reply, const std::string& name) {
  if (reply.kind == Reply::Kind::nil) return "knows no primary named " + name;
  if (reply.kind == Reply::Kind::error) return reply.text;
  unsigned short port = 0;
  if (reply.kind != Reply::Kind::array || reply.elements.size() != 2 ||
      reply.elements[0].kind != Reply::Kind::string ||
      reply.elements[1].kind != Reply::Kind::string || reply.elements[0].text.empty() ||
      reply.elements[0].text.size() > kLongestPrimaryHost) {
    return std::string("unexpected answer to SENTINEL get-master-addr-by-name");
  }
  const std::string& digits = reply.elements[1].text;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (error != std::errc() || end != digits.data() + digits.size() || port == 0) {
    return std::string("unexpected port from SENTINEL get-master-addr-by-name");
  }
  return HostPort{reply.elements[0].text, port};
}

// Why serving ended, whichever side ended it.
template <typename Ended>
std::string reason_of(Ended ended) {
  return std::visit([](std::string& why) { return std::move(why); }, ended);
}

// True once the coroutine was told to stop, as a side of serving that ended first tells
// the others. A wait that ends for another reason must not begin a new one then.
asio::awaitable<bool> told_to_stop() {
  co_return (co_await asio::this_coro::cancellation_state).cancelled() !=
      asio::cancellation_type::none;
}

bool is_switch_of(const Reply& message, const std::string& name) {
  return message.kind == Reply::Kind::array && message.elements.size() == 3 &&
         message.elements[0].text == "message" && message.elements[2].text.starts_with(name + " ");
}

}  // namespace

std::string host_and_port(const HostPort& peer) {
  const bool v6 = peer.host.find(':') != std::string::npos;
  return (v6 ? "[" + peer.host + "]" : peer.host) + ":" + std::to_string(peer.port);
}

void Reachability::failed(std::string_view why) {
  std::lock_guard lock(mutex_);
  if (!reachable_) return;
  reachable_ = false;
  if (on_change_) on_change_(false, why);
}

void Reachability::ready() {
  std::lock_guard lock(mutex_);
  if (reachable_) return;
  reachable_ = true;
  if (on_change_) on_change_(true, "");
}

Connection::Connection(asio::any_io_executor executor, std::shared_ptr<ClientCore> core)
    : executor_(std::move(executor)),
      core_(std::move(core)),
      retry_pause_(core_->settings.first_retry_pause),
      resolver_(executor_),
      socket_(executor_),
      sentinel_(executor_),
      deadline_timer_(executor_),
      wake_writer_(executor_),
      pause_timer_(executor_),
      sentinel_idle_(executor_) {}

void Connection::start() {
  asio::co_spawn(executor_, run(shared_from_this()), asio::detached);
  asio::co_spawn(executor_, watch_deadlines(shared_from_this()), asio::detached);
}

void Connection::execute(std::span<const std::string_view> arguments, ReplyHandler handler) {
  // Between attempts the answer is known without asking: there is no connection.
  if (state_ == State::pausing || state_ == State::closed) {
    complete(std::move(handler),
             Reply::failure(state_ == State::closed ? "connection closed"
                                                    : "not connected: " + last_failure_));
    return;
  }
  const std::size_t before = unsent_.size();
  if (!append_command(unsent_, arguments)) {
    complete(std::move(handler), Reply::failure("the command could not be formatted"));
    return;
  }
  pending_.push_back(Pending{Clock::now() + core_->settings.time_limit, unsent_.size() - before,
                             std::move(handler)});
  // With a batch out, the writer is woken when it is answered.
  if (state_ == State::ready && written_ == 0) wake_writer_.cancel();
}

void Connection::close() {
  state_ = State::closed;
  cut();
  deadline_timer_.cancel();
  pause_timer_.cancel();
  fail_all("connection closed");
}

asio::awaitable<std::optional<std::string>> Connection::connect_once() {
  asio::co_spawn(executor_, watch_deadlines(shared_from_this()), asio::detached);
  Failure failure = co_await establish();
  close();
  co_return failure;
}

asio::awaitable<void> Connection::run(std::shared_ptr<Connection> /*self*/) {
  while (state_ != State::closed) {
    state_ = State::connecting;
    const Failure failure = co_await establish();
    std::string ended_because;
    bool was_ready = false;
    if (failure) {
      ended_because = *failure;
    } else if (state_ != State::closed) {
      state_ = State::ready;
      was_ready = true;
      retry_pause_ = core_->settings.first_retry_pause;
      core_->reachability.ready();
      ended_because = co_await serve();
    }
    drop_primary();
    if (state_ == State::closed) break;
    state_ = State::connecting;
    last_failure_ = ended_because;
    fail_all(ended_because);
    // A connection that worked (and that, say, the server closed for being idle, or a
    // sentinel moved away from) is made again at once, so requests meanwhile are not
    // failed for nothing; the pauses are for attempts that fail and servers that stall.
    if (was_ready && !timed_out_) continue;
    core_->reachability.failed(ended_because);
    ++address_turn_;
    state_ = State::pausing;
    pause_timer_.expires_after(retry_pause_);
    retry_pause_ = std::min(retry_pause_ * 2, core_->settings.longest_retry_pause);
    if (through_sentinels() && sentinel_.is_open()) {
      // The sentinel that named a primary we could not use tells when it names another:
      // that news ends the pause at once.
      co_await (wait_out_pause() || watch_switches());
    } else {
      co_await wait_out_pause();
    }
  }
  fail_all("connection closed");
}

asio::awaitable<std::string> Connection::wait_out_pause() {
  co_await pause_timer_.async_wait(kAsTuple);
  co_return std::string();
}

// One wait for the whole connection: for the step under way, and for the oldest command,
// as replies come in order and only the oldest can be the first to run out of time. With
// no command waiting it still wakes a time limit from now: a command queued meanwhile is
// due no sooner, so queueing one needs no wake-up (that cost a timer change per command).
asio::awaitable<void> Connection::watch_deadlines(std::shared_ptr<Connection> /*self*/) {
  const auto time_limit = core_->settings.time_limit;
  const std::string no_answer = "no answer within " + std::to_string(time_limit.count()) + " ms";
  while (state_ != State::closed) {
    auto next = pending_.empty() ? Clock::now() + time_limit : pending_.front().deadline;
    if (step_deadline_) next = std::min(next, *step_deadline_);
    deadline_timer_.expires_at(next);
    co_await deadline_timer_.async_wait(kAsTuple);
    const auto now = Clock::now();
    if (state_ == State::closed) break;
    if (step_deadline_ && *step_deadline_ <= now) {
      step_deadline_.reset();
      timed_out_ = true;
      cut();
    }
    if (pending_.empty() || pending_.front().deadline > now) continue;
    if (state_ == State::ready) {
      // A server that does not answer in time holds up everything behind in the
      // pipeline, so the connection goes and everything waiting on it fails.
      timed_out_ = true;
      fail_all(no_answer);
      cut();
    } else {
      // Still connecting: nothing was written, so only the late ones fail.
      while (!pending_.empty() && pending_.front().deadline <= now) {
        unsent_.erase(0, pending_.front().length);
        complete(std::move(pending_.front().handler), Reply::failure(no_answer));
        pending_.pop_front();
      }
    }
  }
}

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
    Failure failure = co_await open(sentinel_, sentinels[turn]);
    if (!failure) failure = co_await ask_sentinel(primary);
    step_deadline_.reset();
    if (!failure) {
      sentinel_turn_ = turn;
      co_return std::nullopt;
    }
    boost::system::error_code ignored;
    sentinel_.close(ignored);
    if (!reasons.empty()) reasons += "; ";
    reasons += "sentinel " + host_and_port(sentinels[turn]) + ": " + *failure;
  }
  co_return reasons;
}

// Asks for the primary and stays subscribed to the sentinels' news of a new one, in one
// round trip. The password is offered first; a sentinel that needs none answers AUTH with
// an error and the rest works.
asio::awaitable<Connection::Failure> Connection::ask_sentinel(HostPort& primary) {
  const ServerAddress& server = core_->settings.server;
  std::string commands;
  if (!server.password.empty()) commands = command_bytes({"AUTH", server.password});
  commands += command_bytes({"SENTINEL", "get-master-addr-by-name", server.service_name});
  commands += command_bytes({"SUBSCRIBE", "+switch-master"});
  std::vector<Reply> replies(server.password.empty() ? 2 : 3);
  sentinel_reader_.reset();
  if (Failure failure = co_await round_trip(sentinel_, sentinel_reader_, commands, replies)) {
    co_return failure;
  }
  const Reply& answer = replies[replies.size() - 2];
  auto found = primary_from(answer, server.service_name);
  if (auto* why = std::get_if<std::string>(&found)) co_return std::move(*why);
  const Reply& subscribed = replies.back();
  if (subscribed.kind != Reply::Kind::array || subscribed.elements.empty() ||
      subscribed.elements[0].text != "subscribe") {
    co_return "unexpected answer to SUBSCRIBE: " + subscribed.text;
  }
  primary = std::get<HostPort>(std::move(found));
  co_return std::nullopt;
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
          (timed_out_ ? why(failure)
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
  if (answer.kind != Reply::Kind::array || answer.elements.empty()) {
    co_return "unexpected answer to ROLE: " + answer.text;
  }
  if (answer.elements[0].text != "master") {
    co_return host_and_port(primary) + " is a " + answer.elements[0].text.substr(0, 16) +
        ", not the primary";
  }
  co_return std::nullopt;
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

// Replies and commands flow at once; whichever side fails ends both, and so does news from
// the sentinels that the primary moved.
asio::awaitable<std::string> Connection::serve() {
  wake_writer_.expires_at(Clock::time_point::max());
  if (through_sentinels()) {
    co_return reason_of(co_await (read_replies() || write_commands() || watch_switches()));
  }
  co_return reason_of(co_await (read_replies() || write_commands()));
}

asio::awaitable<std::string> Connection::read_replies() {
  std::vector<char> buffer(kReadChunk);
  for (;;) {
    Reply reply;
    const ReplyReader::Next next = reader_.next(reply);
    if (next == ReplyReader::Next::broken) co_return reply.text;
    if (next == ReplyReader::Next::reply) {
      if (written_ == 0) co_return std::string("a reply to no command");
      ReplyHandler handler = std::move(pending_.front().handler);
      pending_.pop_front();
      // The batch is answered: what queued meanwhile goes out as the next one.
      if (--written_ == 0 && !pending_.empty()) wake_writer_.cancel();
      // A primary that became a replica refuses writes: they did not happen, and the
      // sentinels are asked again for the primary.
      if (through_sentinels() && reply.kind == Reply::Kind::error &&
          reply.text.starts_with("READONLY")) {
        complete(std::move(handler), Reply::failure("the server is a replica now"));
        co_return std::string("the server is a replica now");
      }
      complete(std::move(handler), std::move(reply));
      continue;
    }
    auto [error, read] = co_await socket_.async_read_some(asio::buffer(buffer), kAsTuple);
    if (error) co_return why(error);
    if (!reader_.feed(std::string_view(buffer.data(), read)))
      co_return std::string("out of memory");
  }
}

// One batch at a time: whatever queues while a batch is on its way or being answered goes
// out in the next one. Under load the batches grow with the round trip, so Redis and this
// process each make a read and a write per batch, not per command; idle, a command still
// goes out at once.
asio::awaitable<std::string> Connection::write_commands() {
  std::string batch;
  for (;;) {
    if (written_ != 0 || pending_.empty()) {
      co_await wake_writer_.async_wait(kAsTuple);
      if (co_await told_to_stop() || !socket_.is_open()) co_return std::string("connection closed");
      continue;
    }
    // The batch's buffer, written out, takes the next commands.
    batch.clear();
    batch.swap(unsent_);
    written_ = pending_.size();
    auto [error, written] = co_await asio::async_write(socket_, asio::buffer(batch), kAsTuple);
    if (error) co_return why(error);
  }
}

// Ends only with news that the sentinels moved our primary; a sentinel connection that
// fails leaves the data connection as it is, to be asked again when that one ends.
asio::awaitable<std::string> Connection::watch_switches() {
  const std::string& name = core_->settings.server.service_name;
  for (;;) {
    Reply message;
    if (co_await read_reply(sentinel_, sentinel_reader_, message)) {
      if (co_await told_to_stop()) co_return std::string("connection closed");
      break;
    }
    if (is_switch_of(message, name)) co_return std::string("the sentinels moved the primary");
  }
  sentinel_idle_.expires_at(Clock::time_point::max());
  co_await sentinel_idle_.async_wait(kAsTuple);
  co_return std::string("connection closed");
}

// Each step of connecting gets the time limit of a command.
void Connection::start_step() {
  timed_out_ = false;
  step_deadline_ = Clock::now() + core_->settings.time_limit;
  deadline_timer_.cancel();
}

// Everything under way on the sockets ends at once, with an error.
void Connection::cut() {
  drop_primary();
  boost::system::error_code ignored;
  sentinel_.close(ignored);
  sentinel_idle_.cancel();
}

void Connection::drop_primary() {
  boost::system::error_code ignored;
  resolver_.cancel();
  socket_.close(ignored);
  wake_writer_.cancel();
}

std::string Connection::why(const boost::system::error_code& error) const {
  if (state_ == State::closed) return "connection closed";
  if (timed_out_) {
    return "no answer within " + std::to_string(core_->settings.time_limit.count()) + " ms";
  }
  if (error == asio::error::eof) return "connection closed by the server";
  return text::lower_first(error.message());
}

void Connection::fail_all(const std::string& why_failed) {
  std::deque<Pending> failing;
  failing.swap(pending_);
  written_ = 0;
  unsent_.clear();
  for (Pending& entry : failing) complete(std::move(entry.handler), Reply::failure(why_failed));
}

void Connection::complete(ReplyHandler handler, Reply reply) {
  asio::post(executor_, [handler = std::move(handler), reply = std::move(reply)]() mutable {
    std::move(handler)(std::move(reply));
  });
}

}  // namespace greeter::redis

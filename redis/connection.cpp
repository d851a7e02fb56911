#include "redis/connection.hpp"

#include "text/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <numeric>
#include <variant>

namespace greeter::redis {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// What one read of pipelined replies takes in: many short replies at once, a long one in a few.
constexpr std::size_t kReadChunk = 16 * 1024;
// A command with more argument bytes than this is written on its own, after the short ones
// queued with it: a short command then waits for one long write at most, not for a queue
// of them.
constexpr std::size_t kLargeCommand = 16 * 1024;
// A batch buffer that grew past this for a burst is given back once written, so one burst
// leaves no lasting memory behind.
constexpr std::size_t kKeptCapacity = 64 * 1024;

// Short commands queued in one turn go out sixteen at a time rather than all at the turn's end:
// the first ones reach Redis while the thread still takes in the rest of its requests, and the
// thread does not sit idle for the whole batch's round trip. (The greeting bench, 25 requests
// under way per thread: busy 1.75 of 2 cores when written at the turn's end, 1.98 with this.)
// Fewer than sixteen cost more writes, each of which wakes Redis, than they save in waiting.
constexpr std::size_t kEagerBatch = 16;

void give_back_if_large(std::string& buffer) {
  if (buffer.capacity() > kKeptCapacity) std::string().swap(buffer);
  buffer.clear();
}

// Why serving ended, whichever side ended it.
template <typename Ended>
std::string reason_of(Ended ended) {
  return std::visit([](std::string& why) { return std::move(why); }, ended);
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
      deadline_timer_(executor_),
      pause_timer_(executor_),
      wake_writer_(executor_, 1) {}

void Connection::start() {
  asio::co_spawn(executor_, run(shared_from_this()), asio::detached);
  asio::co_spawn(executor_, watch_deadlines(shared_from_this()), asio::detached);
}

void Connection::execute(std::span<const std::string_view> arguments, ReplyHandler handler) {
  // Between attempts the answer is known without asking: there is no connection.
  if (state_ == State::pausing || state_ == State::closed) {
    complete(std::move(handler), Reply::failure(why({})));
    return;
  }
  const auto deadline = Clock::now() + core_->settings.time_limit;
  const std::size_t size = std::accumulate(
      arguments.begin(), arguments.end(), std::size_t{0},
      [](std::size_t sum, std::string_view argument) { return sum + argument.size(); });
  if (size > kLargeCommand) {
    large_.push_back(Large{format_command(arguments), Pending{deadline, 0, std::move(handler)}});
  } else {
    const std::size_t before = unsent_.size();
    append_command(unsent_, arguments);
    queued_.push_back(Pending{deadline, unsent_.size() - before, std::move(handler)});
  }
  if (state_ != State::ready) return;
  // At every sixteenth command queued, not at each one after: a socket that would block
  // is tried again sixteen commands later, not at every command until the writer runs.
  if (!writing_ && !queued_.empty() && queued_.size() % kEagerBatch == 0) write_queued_now();
  if (!unsent_.empty() || !large_.empty()) wake_writer();
}

// What is queued goes out now, as far as the socket takes it without waiting: Redis then
// answers these while the thread goes on with its other requests, instead of all of a turn's
// commands waiting for the turn's end and the thread waiting for their round trip.
void Connection::write_queued_now() {
  boost::system::error_code error;
  const std::size_t written = socket_.write_some(asio::buffer(unsent_), error);
  if (error) return;  // would block, or broken: the writer finds out
  std::size_t done = unsent_tail_;
  while (!queued_.empty() && done < written) {
    done += queued_.front().length;
    sent_.push_back(std::move(queued_.front()));
    queued_.pop_front();
  }
  // The last one may be partly written: it counts as sent, and the rest of its bytes stay
  // first in line.
  unsent_tail_ = done - written;
  unsent_.erase(0, written);
}

void Connection::close() {
  state_ = State::closed;
  drop_primary();
  drop_sentinel();
  deadline_timer_.cancel();
  pause_timer_.cancel();
  fail_all(why({}));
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
    } else if (state_ == State::connecting) {
      state_ = State::ready;
      was_ready = true;
      retry_pause_ = core_->settings.first_retry_pause;
      core_->reachability.ready();
      ended_because = co_await serve();
    } else {
      ended_because = why({});  // cut just as it was done
    }
    drop_primary();
    if (state_ == State::closed) break;
    last_failure_ = ended_because;
    fail_all(ended_because);
    // A connection that worked (and that, say, the server closed for being idle) is made
    // again at once, and so is one whose server the sentinels replaced, so requests
    // meanwhile are not failed for nothing; the pauses are for attempts that fail and
    // servers that stall.
    if (state_ == State::moved || (was_ready && state_ != State::timed_out)) continue;
    core_->reachability.failed(ended_because);
    ++address_turn_;
    state_ = State::pausing;
    // News from the sentinels of another primary cuts the pause short (primary_moved()).
    pause_timer_.expires_after(retry_pause_);
    retry_pause_ = std::min(retry_pause_ * 2, core_->settings.longest_retry_pause);
    co_await pause_timer_.async_wait(kAsTuple);
  }
  fail_all(why({}));
}

// The earliest time limit of all: the step under way, the commands written (a batch's large
// one, last in it, may be older than the rest) and the oldest of each queue not written yet.
std::optional<Clock::time_point> Connection::first_deadline() const {
  std::optional<Clock::time_point> first = step_deadline_;
  const auto consider = [&first](Clock::time_point deadline) {
    if (!first || deadline < *first) first = deadline;
  };
  for (const Pending& written : sent_) consider(written.deadline);
  if (!queued_.empty()) consider(queued_.front().deadline);
  if (!large_.empty()) consider(large_.front().pending.deadline);
  return first;
}

// One wait for the whole connection. With nothing waiting it still wakes a time limit from
// now: a step begun or a command queued meanwhile is due no sooner, so neither needs to
// wake it (that cost a timer change per command).
asio::awaitable<void> Connection::watch_deadlines(std::shared_ptr<Connection> /*self*/) {
  const auto time_limit = core_->settings.time_limit;
  while (state_ != State::closed) {
    deadline_timer_.expires_at(first_deadline().value_or(Clock::now() + time_limit));
    co_await deadline_timer_.async_wait(kAsTuple);
    if (state_ == State::closed) break;
    const auto now = Clock::now();
    if (step_deadline_ && *step_deadline_ <= now) {
      step_deadline_.reset();
      cut(State::timed_out);
    } else if (std::any_of(sent_.begin(), sent_.end(),
                           [now](const Pending& written) { return written.deadline <= now; })) {
      // A server that does not answer in time holds up everything behind it in the
      // pipeline, so the connection goes and everything waiting on it fails.
      cut(State::timed_out);
      fail_all(why({}));
    } else {
      // Not written yet, for want of a connection or behind a long write: only the late
      // ones fail.
      fail_late(now, "no answer within " + std::to_string(time_limit.count()) + " ms");
    }
  }
}

void Connection::fail_late(Clock::time_point now, const std::string& why_failed) {
  while (!queued_.empty() && queued_.front().deadline <= now) {
    unsent_.erase(unsent_tail_, queued_.front().length);
    complete(std::move(queued_.front().handler), Reply::failure(why_failed));
    queued_.pop_front();
  }
  while (!large_.empty() && large_.front().pending.deadline <= now) {
    complete(std::move(large_.front().pending.handler), Reply::failure(why_failed));
    large_.pop_front();
  }
}

// Replies and commands flow at once; whichever side fails ends both.
asio::awaitable<std::string> Connection::serve() {
  wake_writer_.reset();
  wake_writer();  // for what queued while connecting
  co_return reason_of(co_await (read_replies() || write_commands()));
}

asio::awaitable<std::string> Connection::read_replies() {
  std::vector<char> buffer(kReadChunk);
  for (;;) {
    Reply reply;
    const ReplyReader::Next next = reader_.next(reply);
    if (next == ReplyReader::Next::broken) co_return reply.text;
    if (next == ReplyReader::Next::reply) {
      if (sent_.empty()) co_return std::string("a reply to no command");
      ReplyHandler handler = std::move(sent_.front().handler);
      sent_.pop_front();
      // A primary that became a replica refuses writes: they did not happen, and the
      // sentinels are asked again for the primary.
      if (through_sentinels() && reply.kind == Reply::Kind::error &&
          reply.text.starts_with("READONLY")) {
        state_ = State::demoted;
        complete(std::move(handler), Reply::failure(why({})));
        co_return why({});
      }
      // Resumed here rather than posted: a post per reply cost a queue operation and the
      // scheduler's lock. What the caller does next (another command, its own reply) does
      // not touch the reader's state.
      std::move(handler)(std::move(reply));
      continue;
    }
    auto [error, read] = co_await socket_.async_read_some(asio::buffer(buffer), kAsTuple);
    if (error) co_return why(error);
    if (!reader_.feed(std::string_view(buffer.data(), read)))
      co_return std::string("out of memory");
  }
}

// One write at a time, without waiting for replies: whatever queues while a write is under
// way goes out in the next one, so commands queued in one turn of the event loop share a
// write, and none waits for another batch's round trip. A batch is the short commands
// queued, then one large one at most.
asio::awaitable<std::string> Connection::write_commands() {
  std::string batch;
  for (;;) {
    if (unsent_.empty() && large_.empty()) {
      auto [error] = co_await wake_writer_.async_receive(kAsTuple);
      if (error) co_return why({});  // told to stop: the reader ended
      continue;
    }
    batch.swap(unsent_);
    unsent_tail_ = 0;
    std::move(queued_.begin(), queued_.end(), std::back_inserter(sent_));
    queued_.clear();
    std::string large;
    if (!large_.empty()) {
      large = std::move(large_.front().bytes);
      sent_.push_back(std::move(large_.front().pending));
      large_.pop_front();
    }
    const std::array buffers{asio::buffer(batch), asio::buffer(large)};
    writing_ = true;
    auto [error, written] = co_await asio::async_write(socket_, buffers, kAsTuple);
    writing_ = false;
    if (error) co_return why(error);
    give_back_if_large(batch);
  }
}

void Connection::wake_writer() {
  // Full means a wake-up is on its way already.
  wake_writer_.try_send(boost::system::error_code());
}

// Each step of connecting gets the time limit of a command.
void Connection::start_step() {
  if (state_ != State::closed) state_ = State::connecting;
  step_deadline_ = Clock::now() + core_->settings.time_limit;
}

// Everything under way on the sockets ends at once, with an error that why() names.
void Connection::cut(State because) {
  if (state_ == State::closed) return;
  state_ = because;
  drop_primary();
  drop_sentinel();
}

void Connection::drop_primary() {
  boost::system::error_code ignored;
  resolver_.cancel();
  socket_.close(ignored);
}

void Connection::drop_sentinel() {
  if (!sentinel_) return;
  boost::system::error_code ignored;
  sentinel_->socket.close(ignored);
  sentinel_.reset();
}

std::string Connection::why(const boost::system::error_code& error) const {
  switch (state_) {
    case State::closed: return "connection closed";
    case State::timed_out:
      return "no answer within " + std::to_string(core_->settings.time_limit.count()) + " ms";
    case State::moved: return "the sentinels moved the primary";
    case State::demoted: return "the server is a replica now";
    case State::pausing: return "not connected: " + last_failure_;
    case State::connecting:
    case State::ready: break;
  }
  if (error == asio::error::eof) return "connection closed by the server";
  return text::lower_first(error.message());
}

void Connection::fail_all(const std::string& why_failed) {
  std::deque<Pending> failing;
  failing.swap(sent_);
  std::move(queued_.begin(), queued_.end(), std::back_inserter(failing));
  queued_.clear();
  for (Large& large : large_) failing.push_back(std::move(large.pending));
  large_.clear();
  give_back_if_large(unsent_);
  unsent_tail_ = 0;
  for (Pending& entry : failing) complete(std::move(entry.handler), Reply::failure(why_failed));
}

void Connection::complete(ReplyHandler handler, Reply reply) {
  asio::post(executor_, [handler = std::move(handler), reply = std::move(reply)]() mutable {
    std::move(handler)(std::move(reply));
  });
}

}  // namespace greeter::redis

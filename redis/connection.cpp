#include "redis/connection.hpp"

#include "redis/asio_events.hpp"

#include <hiredis/async.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <utility>
#include <vector>

namespace greeter::redis {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// hiredis and system messages start with a capital; ours read as one lower-case sentence.
std::string lower_first(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string why_no_reply(const redisAsyncContext& context) {
  if (context.err != 0 && context.errstr != nullptr && context.errstr[0] != '\0') {
    return lower_first(context.errstr);
  }
  return "connection closed";
}

}  // namespace

std::string format_command(std::span<const std::string_view> arguments) {
  std::vector<const char*> starts;
  std::vector<std::size_t> lengths;
  for (const std::string_view argument : arguments) {
    starts.push_back(argument.data());
    lengths.push_back(argument.size());
  }
  char* formatted = nullptr;
  const int length = redisFormatCommandArgv(&formatted, static_cast<int>(arguments.size()),
                                            starts.data(), lengths.data());
  if (length < 0 || formatted == nullptr) return {};
  std::string command(formatted, static_cast<std::size_t>(length));
  redisFreeCommand(formatted);
  return command;
}

Connection::Connection(asio::any_io_executor executor, ClientSettings settings, Retry retry)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      retry_(retry),
      retry_pause_(settings_.first_retry_pause),
      deadline_timer_(executor_),
      retry_timer_(executor_),
      resolver_(executor_) {}

Connection::~Connection() {
  closing_ = true;
  deadline_timer_.cancel();
  retry_timer_.cancel();
  resolver_.cancel();
  if (context_ != nullptr) drop("connection closed");
  fail_pending("connection closed");
}

void Connection::execute(std::string command, ReplyHandler handler) {
  if (command.empty()) {
    complete(std::move(handler), Reply::failure("the command could not be formatted"));
    return;
  }
  // Between attempts the answer is known without asking: there is no connection.
  if (state_ == State::waiting_to_retry) {
    complete(std::move(handler), Reply::failure("not connected: " + last_failure_));
    return;
  }
  pending_.push_back(Pending{Clock::now() + settings_.time_limit, std::move(command),
                             Purpose::caller, std::move(handler), false});
  if (state_ == State::idle) {
    connect();
  } else if (state_ == State::connected) {
    send_unsent();
  }
  arm_deadline();
}

void Connection::connect() {
  state_ = State::resolving;
  boost::system::error_code error;
  const asio::ip::address literal = asio::ip::make_address(settings_.server.host, error);
  if (!error) {
    open(literal.to_string());
    return;
  }
  // hiredis would look the name up on this thread and block it; the resolver does not.
  resolver_.async_resolve(
      settings_.server.host, std::to_string(settings_.server.port),
      [weak = weak_from_this()](const boost::system::error_code& failure,
                                const asio::ip::tcp::resolver::results_type& results) {
        const auto self = weak.lock();
        if (!self || self->closing_ || self->state_ != State::resolving) return;
        if (failure || results.empty()) {
          self->connection_failed("lookup " + self->settings_.server.host + ": " +
                                  lower_first(failure ? failure.message() : "no address"));
          return;
        }
        // A name may stand for addresses the server does not listen on (::1 beside
        // 127.0.0.1): each failed attempt moves on to the next.
        const auto chosen = std::next(
            results.begin(), static_cast<std::ptrdiff_t>(self->address_turn_ % results.size()));
        self->open(chosen->endpoint().address().to_string());
      });
}

void Connection::open(const std::string& ip_address) {
  redisAsyncContext* context = redisAsyncConnect(ip_address.c_str(), settings_.server.port);
  if (context == nullptr) {
    connection_failed("out of memory");
    return;
  }
  if (context->err != 0) {
    std::string why = why_no_reply(*context);
    redisAsyncFree(context);
    connection_failed(std::move(why));
    return;
  }
  if (!attach_asio_events(context, executor_, [this] { on_context_closed(); })) {
    redisAsyncFree(context);
    connection_failed("the socket cannot be watched");
    return;
  }
  context_ = context;
  state_ = State::connected;
  ++generation_;
  refusal_.clear();
  queue_setup();
  send_unsent();
  arm_deadline();
}

// AUTH and SELECT go first, then a PING whose answer says the connection is ready; the
// callers' commands queue behind them in the same pipeline.
void Connection::queue_setup() {
  std::vector<std::pair<Purpose, std::string>> setup;
  if (!settings_.server.password.empty()) {
    const std::string_view auth[] = {"AUTH", settings_.server.password};
    setup.emplace_back(Purpose::auth, format_command(auth));
  }
  if (settings_.server.database != 0) {
    const std::string database = std::to_string(settings_.server.database);
    const std::string_view select[] = {"SELECT", database};
    setup.emplace_back(Purpose::select, format_command(select));
  }
  const std::string_view ping[] = {"PING"};
  setup.emplace_back(Purpose::ping, format_command(ping));
  const auto deadline = Clock::now() + settings_.time_limit;
  for (auto step = setup.rbegin(); step != setup.rend(); ++step) {
    pending_.push_front(Pending{deadline, std::move(step->second), step->first, {}, false});
  }
}

void Connection::send_unsent() {
  for (Pending& entry : pending_) {
    if (entry.sent) continue;
    // Refused only while hiredis takes the connection down; its closing fails what is left.
    if (redisAsyncFormattedCommand(context_, &Connection::on_reply, this, entry.command.data(),
                                   entry.command.size()) != REDIS_OK) {
      return;
    }
    entry.sent = true;
    std::string().swap(entry.command);
  }
}

void Connection::on_reply(redisAsyncContext* context, void* reply, void* connection) {
  static_cast<Connection*>(connection)->take_reply(*context, reply);
}

// hiredis calls back once for every command it took, in order: with the reply, or with
// null when the connection went down first.
void Connection::take_reply(const redisAsyncContext& context, const void* reply) {
  if (pending_.empty() || !pending_.front().sent) return;
  Pending entry = std::move(pending_.front());
  pending_.pop_front();
  const std::string why = reply != nullptr        ? std::string()
                          : !drop_reason_.empty() ? drop_reason_
                                                  : why_no_reply(context);
  if (reply == nullptr) last_failure_ = why;
  Reply answer = Reply::from_hiredis(static_cast<const redisReply*>(reply), why);
  if (entry.purpose == Purpose::caller) {
    complete(std::move(entry.handler), std::move(answer));
  } else {
    check_setup(entry.purpose, answer);
  }
}

void Connection::check_setup(Purpose purpose, const Reply& reply) {
  if (reply.kind == Reply::Kind::failed) return;  // the connection is going down anyway
  switch (purpose) {
    case Purpose::auth:
      // The server's words are left out: they could echo what was sent.
      if (!reply.is_status("OK")) refuse("authentication refused");
      break;
    case Purpose::select:
      if (!reply.is_status("OK")) {
        refuse("select " + std::to_string(settings_.server.database) + ": " + reply.text);
      }
      break;
    case Purpose::ping:
      if (!reply.is_status("PONG")) {
        refuse("unexpected answer to PING: " + reply.text);
      } else if (refusal_.empty()) {
        retry_pause_ = settings_.first_retry_pause;
        ready_ = true;
      }
      break;
    case Purpose::caller: break;
  }
}

// A refused connection is of no use: it goes, and is made again after a pause. Not from
// inside hiredis's callback, where freeing the context is not allowed.
void Connection::refuse(std::string why) {
  if (!refusal_.empty()) return;
  refusal_ = why;
  last_failure_ = why;
  asio::post(executor_, [weak = weak_from_this(), generation = generation_, why] {
    const auto self = weak.lock();
    if (self && self->generation_ == generation) self->drop(why);
  });
}

// Frees the context: hiredis calls back for every command it holds with null, then
// cleans up, which ends in on_context_closed.
void Connection::drop(std::string why) {
  if (context_ == nullptr) return;
  drop_reason_ = std::move(why);
  redisAsyncFree(context_);
  drop_reason_.clear();
}

void Connection::on_context_closed() {
  const bool was_ready = std::exchange(ready_, false);
  context_ = nullptr;
  state_ = State::idle;
  fail_pending(drop_reason_.empty() ? last_failure_ : drop_reason_);
  if (closing_ || retry_ == Retry::never) return;
  if (!was_ready) {
    ++address_turn_;
    schedule_retry();
    return;
  }
  // A connection that worked (and that, say, the server closed for being idle) is made
  // again at once, so requests meanwhile are not failed for nothing; the pauses are for
  // attempts that fail. Posted: hiredis is still freeing the old context.
  asio::post(executor_, [weak = weak_from_this()] {
    const auto self = weak.lock();
    if (self && !self->closing_ && self->state_ == State::idle) self->connect();
  });
}

void Connection::connection_failed(std::string why) {
  last_failure_ = std::move(why);
  state_ = State::idle;
  ++address_turn_;
  fail_pending(last_failure_);
  if (!closing_ && retry_ == Retry::after_failure) schedule_retry();
}

void Connection::fail_pending(const std::string& why) {
  while (!pending_.empty()) {
    Pending entry = std::move(pending_.front());
    pending_.pop_front();
    if (entry.purpose == Purpose::caller) complete(std::move(entry.handler), Reply::failure(why));
  }
}

void Connection::schedule_retry() {
  state_ = State::waiting_to_retry;
  retry_timer_.expires_after(retry_pause_);
  retry_pause_ = std::min(retry_pause_ * 2, settings_.longest_retry_pause);
  retry_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    const auto self = weak.lock();
    if (error || !self || self->closing_ || self->state_ != State::waiting_to_retry) return;
    self->state_ = State::idle;
    self->connect();
  });
}

// One timer for the whole pipeline: replies come in order, so only the oldest command
// can be the first to run out of time.
void Connection::arm_deadline() {
  if (deadline_armed_ || pending_.empty() || closing_) return;
  deadline_armed_ = true;
  deadline_timer_.expires_at(pending_.front().deadline);
  deadline_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code&) {
    const auto self = weak.lock();
    if (!self) return;
    self->deadline_armed_ = false;
    self->check_deadline();
  });
}

// A server that does not answer in time holds up everything behind in the pipeline, so
// the connection goes and everything waiting on it fails.
void Connection::check_deadline() {
  if (closing_ || pending_.empty()) return;
  if (pending_.front().deadline <= Clock::now()) {
    last_failure_ = "no answer within " + std::to_string(settings_.time_limit.count()) + " ms";
    if (context_ != nullptr) {
      ready_ = false;  // a server that stalls is tried again after a pause, not at once
      drop(last_failure_);
    } else {
      fail_pending(last_failure_);
    }
  }
  arm_deadline();
}

void Connection::complete(ReplyHandler handler, Reply reply) {
  asio::post(executor_, [handler = std::move(handler), reply = std::move(reply)]() mutable {
    std::move(handler)(std::move(reply));
  });
}

}  // namespace greeter::redis

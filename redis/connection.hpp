#pragma once
// One connection to Redis on one executor: commands are pipelined on it, each has the
// client's time limit, and a connection that fails is made again after a growing pause.
#include "redis/client.hpp"
#include "redis/reply.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct redisAsyncContext;

namespace greeter::redis {

using ReplyHandler = boost::asio::any_completion_handler<void(Reply)>;

// The command in the Redis protocol, arguments binary-safe; empty if it cannot be made.
std::string format_command(std::span<const std::string_view> arguments);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Retry { after_failure, never };

  Connection(boost::asio::any_io_executor executor, ClientSettings settings, Retry retry);
  // Replies still awaited complete as failures.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends the formatted command, connecting first if need be. The handler is posted to the
  // executor with the reply, or with a failure when none came within the time limit.
  // Called on the executor's thread only.
  void execute(std::string command, ReplyHandler handler);

  // Why the server refused the connection's AUTH, SELECT or PING; empty if it did not.
  const std::string& refusal() const { return refusal_; }

 private:
  enum class State { idle, resolving, connected, waiting_to_retry };
  enum class Purpose { caller, auth, select, ping };
  struct Pending {
    std::chrono::steady_clock::time_point deadline;
    std::string command;  // emptied once handed to hiredis
    Purpose purpose = Purpose::caller;
    ReplyHandler handler;
    bool sent = false;
  };

  void connect();
  void open(const std::string& ip_address);
  void queue_setup();
  void send_unsent();
  static void on_reply(redisAsyncContext* context, void* reply, void* connection);
  void take_reply(const redisAsyncContext& context, const void* reply);
  void check_setup(Purpose purpose, const Reply& reply);
  void refuse(std::string why);
  void drop(std::string why);
  void on_context_closed();
  void connection_failed(std::string why);
  void fail_pending(const std::string& why);
  void schedule_retry();
  void arm_deadline();
  void check_deadline();
  void complete(ReplyHandler handler, Reply reply);

  boost::asio::any_io_executor executor_;
  const ClientSettings settings_;
  const Retry retry_;
  State state_ = State::idle;
  redisAsyncContext* context_ = nullptr;
  std::deque<Pending> pending_;  // in the order sent; replies come back in this order
  std::string refusal_;
  std::string drop_reason_;
  std::string last_failure_;
  std::chrono::milliseconds retry_pause_;
  boost::asio::steady_timer deadline_timer_;
  bool deadline_armed_ = false;
  boost::asio::steady_timer retry_timer_;
  boost::asio::ip::tcp::resolver resolver_;
  unsigned generation_ = 0;       // counts contexts, so late work for an old one is dropped
  bool ready_ = false;            // the current context answered its PING
  std::size_t address_turn_ = 0;  // which of a name's addresses the next attempt takes
  bool closing_ = false;
};

}  // namespace greeter::redis

#pragma once
// One connection to Redis on one executor, as coroutines: it connects (asking the sentinels
// for the primary first when there are some), serves pipelined commands, each with the
// client's time limit, and connects again after a growing pause when that fails.
#include "redis/client.hpp"
#include "redis/protocol.hpp"
#include "redis/reply.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace greeter::redis {

using ReplyHandler = boost::asio::any_completion_handler<void(Reply)>;
class Connection;

// "host:port", "[v6]:port", for messages.
std::string host_and_port(const HostPort& peer);

// Whether the server answers, shared by a client's connections so that each change is told
// once however many connections see it.
class Reachability {
 public:
  explicit Reachability(std::function<void(bool, std::string_view)> on_change)
      : on_change_(std::move(on_change)) {}

  void failed(std::string_view why);
  void ready();

 private:
  std::mutex mutex_;  // held while telling, so the calls come in the order of the changes
  bool reachable_ = true;
  std::function<void(bool, std::string_view)> on_change_;
};

struct ClientCore {
  explicit ClientCore(ClientSettings given)
      : settings(std::move(given)), reachability(settings.on_reachability_change) {}

  const ClientSettings settings;
  Reachability reachability;
  // Every connection made, for the client's end to close them; commands find theirs
  // through their own thread (client.cpp), without this lock.
  std::mutex mutex;
  std::vector<std::weak_ptr<Connection>> connections;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(boost::asio::any_io_executor executor, std::shared_ptr<ClientCore> core);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const boost::asio::any_io_executor& executor() const { return executor_; }

  // Starts connecting, and keeps the connection up until close(). The coroutines it
  // starts own the connection, so it goes with them or with the context.
  void start();
  // Queues the command (binary-safe arguments, used only during the call); the handler is
  // posted to the executor with the reply, or with a failure when none came within the time
  // limit. On the executor's thread only.
  void execute(std::span<const std::string_view> arguments, ReplyHandler handler);
  // Ends everything: replies still awaited complete as failures. On the executor's thread.
  void close();

  // One attempt to connect and set up, for the start-up check; why it failed, if it did.
  // The connection is closed afterwards. Not together with start().
  boost::asio::awaitable<std::optional<std::string>> connect_once();

 private:
  // Where the connection is; every failure's text follows from it (why()).
  enum class State {
    connecting,  // asking the sentinels, opening the socket, AUTH and the rest
    ready,       // serving commands
    timed_out,   // cut: a step or a command went past the time limit
    moved,       // cut: the sentinels named another primary
    demoted,     // cut: the server refused a write as a replica
    pausing,     // between failed attempts: commands fail at once
    closed,      // for good
  };
  struct Pending {
    std::chrono::steady_clock::time_point deadline;
    std::size_t length;  // of its bytes in `unsent_`, until written
    ReplyHandler handler;
  };
  // A command too large to share a batch: written on its own, after the short ones.
  struct Large {
    std::string bytes;
    Pending pending;
  };
  // A subscription to one sentinel's news, read by its own coroutine.
  struct SentinelLink {
    explicit SentinelLink(const boost::asio::any_io_executor& executor) : socket(executor) {}
    boost::asio::ip::tcp::socket socket;
    ReplyReader reader;
  };
  using Failure = std::optional<std::string>;
  using WakeChannel = boost::asio::experimental::channel<void(boost::system::error_code)>;

  boost::asio::awaitable<void> run(std::shared_ptr<Connection> self);
  boost::asio::awaitable<void> watch_deadlines(std::shared_ptr<Connection> self);
  boost::asio::awaitable<std::string> serve();
  boost::asio::awaitable<std::string> read_replies();
  boost::asio::awaitable<std::string> write_commands();
  void wake_writer();
  void write_queued_now();
  void fail_late(std::chrono::steady_clock::time_point now, const std::string& why_failed);
  std::optional<std::chrono::steady_clock::time_point> first_deadline() const;

  // Connecting (connection_setup.cpp).
  boost::asio::awaitable<Failure> establish();
  boost::asio::awaitable<Failure> ask_sentinels(HostPort& primary);
  boost::asio::awaitable<Failure> ask_sentinel(SentinelLink& link, HostPort& primary);
  boost::asio::awaitable<void> watch_switches(std::shared_ptr<Connection> self,
                                              std::shared_ptr<SentinelLink> link);
  void primary_moved();
  boost::asio::awaitable<Failure> open(boost::asio::ip::tcp::socket& socket, const HostPort& peer);
  boost::asio::awaitable<Failure> set_up(const HostPort& primary);
  boost::asio::awaitable<Failure> round_trip(boost::asio::ip::tcp::socket& socket,
                                             ReplyReader& reader, std::string_view commands,
                                             std::vector<Reply>& replies);
  boost::asio::awaitable<Failure> read_reply(boost::asio::ip::tcp::socket& socket,
                                             ReplyReader& reader, Reply& reply);

  void start_step();
  void cut(State because);
  void drop_primary();
  void drop_sentinel();
  std::string why(const boost::system::error_code& error) const;
  void fail_all(const std::string& why);
  void complete(ReplyHandler handler, Reply reply);
  bool through_sentinels() const { return !core_->settings.server.sentinels.empty(); }

  boost::asio::any_io_executor executor_;
  const std::shared_ptr<ClientCore> core_;
  State state_ = State::connecting;
  // Commands written, whose replies come in this order.
  std::deque<Pending> sent_;
  // Short commands not written yet, in the order queued, and their bytes one after the
  // other in `unsent_`: one buffer, reused, so queueing one allocates nothing of its own.
  std::deque<Pending> queued_;
  std::string unsent_;
  // Bytes first in `unsent_` that belong to a command in `sent_`, partly written already.
  std::size_t unsent_tail_ = 0;
  bool writing_ = false;  // the writer's write is under way
  std::deque<Large> large_;
  // Connecting, asking a sentinel or setting up must be done by then.
  std::optional<std::chrono::steady_clock::time_point> step_deadline_;
  std::string last_failure_;
  std::chrono::milliseconds retry_pause_;
  std::size_t address_turn_ = 0;   // which of a name's addresses the next attempt takes
  std::size_t sentinel_turn_ = 0;  // the sentinel that answered last is asked first
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::ip::tcp::socket socket_;  // to the server that runs the commands
  ReplyReader reader_;
  std::shared_ptr<SentinelLink> sentinel_;  // the one being asked, or whose news counts
  boost::asio::steady_timer deadline_timer_;
  boost::asio::steady_timer pause_timer_;
  WakeChannel wake_writer_;  // holds one wake-up at most: the writer looks at the queue itself
};

}  // namespace greeter::redis

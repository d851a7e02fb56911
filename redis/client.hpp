#pragma once
// A Redis client for coroutines on Asio I/O contexts. Each context that calls it gets a
// connection of its own, used only from that context's thread and pipelined: commands go
// out as they come and replies come back in order. Nothing ever blocks a thread.
#include "redis/reply.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace greeter::redis {

struct HostPort {
  std::string host;  // a name, an IPv4 address or an IPv6 address without brackets
  unsigned short port = 0;

  friend bool operator==(const HostPort&, const HostPort&) = default;
};

struct ServerAddress {
  std::string host;  // a name, an IPv4 address or an IPv6 address without brackets
  unsigned short port = 6379;
  std::string password;  // empty: no AUTH
  unsigned database = 0;
  // Set: the primary is whichever server these sentinels name for `service_name`, and host
  // and port above are unused. The password is offered to the sentinels too.
  std::vector<HostPort> sentinels{};
  std::string service_name{};

  friend bool operator==(const ServerAddress&, const ServerAddress&) = default;
};

// "redis host:port" ("[v6]:port"), or "redis-sentinel host:port,.../name", for messages;
// never the password.
std::string describe(const ServerAddress& address);

struct ClientSettings {
  ServerAddress server;
  // A command without its answer by then fails, and its connection is dropped and made again.
  std::chrono::milliseconds time_limit{1000};
  // Pauses between attempts to connect again: the first, doubling up to the longest.
  std::chrono::milliseconds first_retry_pause{100};
  std::chrono::milliseconds longest_retry_pause{3200};
  // Called once when the server stops answering (`reachable` false, with why) and once when
  // a connection is ready again after that (`reachable` true); never per command. It may
  // run on any of the threads that use the client, one call at a time, and must not call
  // the client.
  std::function<void(bool reachable, std::string_view why)> on_reachability_change;
};

// What the client's connections share: settings and whether the server is reachable.
struct ClientCore;

class Client {
 public:
  explicit Client(ClientSettings settings);
  // Closes every connection; replies still awaited complete as failures. Each context the
  // client ran on must either still exist or be destroyed already (not being destroyed).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs one command (binary-safe arguments, read when the result is awaited) on the calling
  // context's connection and resumes the caller there. The caller's context must run on one
  // thread at a time.
  boost::asio::awaitable<Reply> command(std::span<const std::string_view> arguments);

  // Connects once on a connection of its own (through the sentinels, if any) and runs AUTH
  // and SELECT as configured; the reason it could not, without the password, or nothing
  // when the server is ready. A context destroyed meanwhile takes the connection along.
  boost::asio::awaitable<std::optional<std::string>> check();

 private:
  std::shared_ptr<ClientCore> core_;
};

}  // namespace greeter::redis

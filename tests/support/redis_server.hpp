#pragma once
// A redis-server of the test's own on a loopback port, without persistence, killed with
// the object.
#include "redis/client.hpp"
#include "tests/support/child_process.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace greeter::testing {

class RedisServer {
 public:
  // With a password, the server requires AUTH.
  explicit RedisServer(std::string password = "");
  // A replica of the server on that loopback port, without a password.
  static std::unique_ptr<RedisServer> replica_of(unsigned short primary_port);
  // A redis-sentinel watching the primary on that loopback port as `service_name`, with
  // quorum 2 and short times (down after 1 s) so that tests fail over quickly.
  static std::unique_ptr<RedisServer> sentinel_for(const std::string& service_name,
                                                   unsigned short primary_port);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // False when it could not be started (the test has a failure saying why).
  bool running() const { return server_.has_value(); }
  unsigned short port() const { return port_; }
  // 127.0.0.1, the port, and the password.
  redis::ServerAddress address() const;

  // Kills it (a SIGKILL, as a crash); start() brings it back on the same port, empty unless
  // a SAVE was made.
  void stop();
  void start();
  // Stops and resumes the process (SIGSTOP, SIGCONT): connections stay open, unanswered.
  void freeze();
  void thaw();

  // One command on a connection of its own; the reply's text, its number for an integer,
  // an array's elements one a line, or "" for no reply. For looking at keys and for pauses.
  std::string command(const std::vector<std::string>& arguments) const;

 private:
  enum class Kind { server, replica, sentinel };
  RedisServer(std::string password, Kind kind, std::vector<std::string> settings);
  bool launch();
  bool wait_until_ready();

  std::string password_;
  Kind kind_ = Kind::server;
  // Configuration lines of a sentinel, or the replica's "host port".
  std::vector<std::string> settings_;
  std::string directory_;
  unsigned short port_ = 0;
  std::optional<ChildProcess> server_;
};

// A primary, its replica and three sentinels watching them, all on loopback ports: a Redis
// that fails over when its primary dies.
class RedisFailoverGroup {
 public:
  explicit RedisFailoverGroup(std::string service_name = "greeter-sessions");

  // False when a process could not be started or the sentinels did not find each other and
  // the replica in time (the test has a failure saying why).
  bool running() const { return running_; }
  // The redis-sentinel form of the address: every sentinel and the service name.
  redis::ServerAddress address() const;
  RedisServer& primary() { return *primary_; }
  RedisServer& replica() { return *replica_; }
  // The port the first sentinel that answers names for the primary; 0 if none does.
  unsigned short named_primary_port() const;
  // Asks a sentinel to promote the replica while the primary still runs; false if refused.
  bool fail_over_by_hand();
  // True once the sentinels name a primary other than `old_port` and it answers as one.
  bool promoted_from(unsigned short old_port) const;
  // Waits until promoted_from(old_port); false after the limit.
  bool wait_for_promotion(unsigned short old_port, std::chrono::seconds limit) const;

 private:
  bool wait_until_aware(std::chrono::seconds limit) const;

  std::string service_name_;
  std::unique_ptr<RedisServer> primary_;
  std::unique_ptr<RedisServer> replica_;
  std::vector<std::unique_ptr<RedisServer>> sentinels_;
  bool running_ = false;
};

}  // namespace greeter::testing

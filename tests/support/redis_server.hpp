#pragma once
// A redis-server of the test's own on a loopback port, without persistence, killed with
// the object.
#include "redis/client.hpp"
#include "tests/support/child_process.hpp"

#include <optional>
#include <string>
#include <vector>

namespace greeter::testing {

class RedisServer {
 public:
  // With a password, the server requires AUTH.
  explicit RedisServer(std::string password = "");
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // False when it could not be started (the test has a failure saying why).
  bool running() const { return server_.has_value(); }
  unsigned short port() const { return port_; }
  // 127.0.0.1, the port, and the password.
  redis::ServerAddress address() const;

  // Kills it; start() brings it back on the same port, empty unless a SAVE was made.
  void stop();
  void start();
  // Stops and resumes the process (SIGSTOP, SIGCONT): connections stay open, unanswered.
  void freeze();
  void thaw();

  // One command on a connection of its own; the reply's text, its number for an integer,
  // an array's elements one a line, or "" for no reply. For looking at keys and for pauses.
  std::string command(const std::vector<std::string>& arguments) const;

 private:
  bool launch();
  bool wait_until_ready();

  std::string password_;
  std::string directory_;
  unsigned short port_ = 0;
  std::optional<ChildProcess> server_;
};

}  // namespace greeter::testing

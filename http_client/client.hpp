#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace greeter::http_client {

struct ClientSettings {
  std::string user_agent = "greeter-cas-client/1.0";
  std::string ca_file;  // empty: the system trust store; read once, when the client is made
  std::chrono::seconds time_limit{60};  // whole exchange, redirects included
  std::chrono::seconds connect_limit{30};
  std::size_t body_limit = 10 * 1024 * 1024;  // a longer answer is a transport failure
  // Idle connections kept for reuse by all threads together, and for how long after their
  // last use each may be reused.
  std::size_t idle_connections = 100;
  std::chrono::seconds idle_lifetime{90};
};

/// The final answer of an exchange, after redirects; the body is already decoded.
struct FetchedResponse {
  long status = 0;
  std::string body;
};

/// The answer, or the text of a transport failure (connection, TLS, redirects, time, size).
using FetchResult = boost::system::result<FetchedResponse, std::string>;

/// What the client's threads share: settings, trust store, TLS sessions, DNS answers.
struct ClientCore;

/// Async GETs run on the calling coroutine's own I/O context: each context gets a libcurl multi
/// handle and a pool of connections of its own, driven by its sockets and a timer, so a GET
/// never leaves the caller's thread. Every context shares one trust store, the TLS sessions and
/// the DNS answers.
class Client {
 public:
  explicit Client(ClientSettings settings);
  /// Pending GETs complete with the failure "client stopped", each on its own context.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// GETs the URL on the awaiting coroutine's context, whose thread must run it one handler at
  /// a time. Cancelling the awaiting coroutine ends the exchange at once with the failure
  /// "cancelled".
  boost::asio::awaitable<FetchResult> get(std::string url);

 private:
  std::shared_ptr<ClientCore> core_;
};

}  // namespace greeter::http_client

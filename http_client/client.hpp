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
};

/// The final answer of an exchange, after redirects; the body is already decoded.
struct FetchedResponse {
  long status = 0;
  std::string body;
};

/// The answer, or the text of a transport failure (connection, TLS, redirects, time, size).
using FetchResult = boost::system::result<FetchedResponse, std::string>;

/// Async GETs that share connections, one trust store and TLS sessions; the exchanges run on a
/// thread of the client's own.
class Client {
 public:
  explicit Client(ClientSettings settings);
  /// Stops the client thread; pending requests complete with an error.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// GETs the URL; resumes the awaiting coroutine on its own executor when the answer is read.
  /// Cancelling the awaiting coroutine ends the exchange at once with the failure "cancelled".
  boost::asio::awaitable<FetchResult> get(std::string url);

 private:
  class Engine;
  std::unique_ptr<Engine> engine_;
};

}  // namespace greeter::http_client

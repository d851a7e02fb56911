#pragma once
// The HTTP/1.x server: one listener, one coroutine per connection, the I/O on one thread per
// core; a connection stays on the thread it was given when accepted. It hands every request to
// a single handler.
#include "http/memory_budget.hpp"
#include "http/message.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace greeter::http {

struct ServerSettings {
  std::string listen_address;  // "[host]:port"; an empty host means every interface
  Handler handler;
  std::function<void(std::string_view)> log;  // for the accept-error lines
  unsigned threads = 0;                       // 0: one per processor it may run on
  // Bytes that requests still arriving may hold in all; beyond it they are refused.
  std::size_t request_memory_budget = default_request_memory_budget();
};

// Why `address` is not one a server can listen on ("[host]:port", the host an IP address or
// empty for every interface), or nothing when it is.
std::optional<std::string> listen_address_error(std::string_view address);

class Server {
 public:
  explicit Server(ServerSettings settings);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket; the error text names the operation, address and reason.
  std::optional<std::string> listen();
  unsigned short port() const;

  // Serves until accepting fails for good (the error text) or stop() is called (nullopt).
  std::optional<std::string> serve();
  void stop();

  // Begins a stop, from any thread (on executor()'s, the listener is closed when it returns):
  // new connections are refused; idle
  // connections close at once; the others after the reply they are working on, which says
  // "Connection: close". Serving goes on until stop().
  void drain();
  // Connections still reading or serving a request, counted on their threads; a stop waits for
  // them to reach zero.
  boost::asio::awaitable<std::size_t> busy_connections();
  // The executor of the server's first I/O thread, for work beside the connections until stop().
  boost::asio::any_io_executor executor() const;

  // From any thread: whether drain() was called; connections open, idle ones included; bytes of
  // the request memory budget in use.
  bool draining() const;
  std::size_t open_connections() const;
  std::size_t request_memory_in_use() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace greeter::http

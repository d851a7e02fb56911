/*
 * Runs an HTTP CONNECT proxy for tests. The accept loop starts one tunnel coroutine for each
 * socket it accepts; the tunnel reads the request head, records the target, connects upstream and
 * answers, then leaves the two sockets to a pair of pumps, one for each direction. The public
 * class forwards to State, where the test's thread and the coroutines meet through atomics and a
 * list under a mutex.
 */
#include "tests/support/connect_proxy.hpp"

#include "tests/support/loopback.hpp"
#include "tests/support/socket_pump.hpp"

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace greeter::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Operations return their error as the first tuple element instead of throwing, so a lost
// connection ends in a plain co_return.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A head without its blank line within this many bytes fails the read, and the connection closes
// unanswered.
constexpr std::size_t kHeadLimit = 16 * 1024;

struct ConnectTarget {
  std::string host;
  std::string port;
};

/// "CONNECT host:port HTTP/1.x" from the first line of the request head.
std::optional<ConnectTarget> parse_connect_line(std::string_view head) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  constexpr std::string_view kMethod = "CONNECT ";
  if (!line.starts_with(kMethod)) return std::nullopt;
  std::string_view authority = line.substr(kMethod.size());
  authority = authority.substr(0, authority.find(' '));
  // The last colon splits host from port, since a bracketed host holds colons itself: "[a:b]:443"
  // gives host "a:b" and port "443". An empty host or port is refused; that the port is a number
  // is not checked here.
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == authority.size()) {
    return std::nullopt;
  }
  std::string_view host = authority.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return ConnectTarget{std::string(host), std::string(authority.substr(colon + 1))};
}

}  // namespace

class ConnectProxy::State {
 public:
  // Started in the body, when the members that the coroutines use have been built.
  State() { loop_.start(accept_loop()); }

  ~State() { loop_.stop(); }

  unsigned short port() const { return loop_.port(); }
  std::size_t connects_served() const { return served_.load(); }
  void refuse(bool refusing) { refusing_.store(refusing); }

  std::vector<std::string> connect_targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(kTuple);
      // Cancelling the accept ends the loop; after other errors it goes on accepting.
      if (error == asio::error::operation_aborted) co_return;
      if (!error) asio::co_spawn(io_, tunnel(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> tunnel(tcp::socket client_socket) {
    // Shared, because the pumps go on using both sockets after this coroutine has returned.
    auto client = std::make_shared<tcp::socket>(std::move(client_socket));
    asio::streambuf head(kHeadLimit);
    auto [read_error, head_size] =
        co_await asio::async_read_until(*client, head, "\r\n\r\n", kTuple);
    if (read_error) co_return;
    const std::string_view received(static_cast<const char*>(head.data().data()), head.size());
    const auto target = parse_connect_line(received);
    // Read once, so a call to refuse() during the lookup does not change the answer to this
    // request.
    const bool refusing = refusing_.load();
    if (target) {
      // The block releases the mutex before the next co_await, so it is not held while the
      // coroutine is suspended.
      std::lock_guard lock(mutex_);
      targets_.push_back(target->host + ":" + target->port);
    }
    auto upstream = std::make_shared<tcp::socket>(io_);
    bool connected = false;
    if (target && !refusing) {
      tcp::resolver resolver(io_);
      auto [resolve_error, endpoints] =
          co_await resolver.async_resolve(target->host, target->port, kTuple);
      if (!resolve_error) {
        auto [connect_error, endpoint] = co_await asio::async_connect(*upstream, endpoints, kTuple);
        connected = !connect_error;
      }
    }
    if (!connected) {
      // 403 stands for a malformed request line or a refusing proxy, 502 for a target that could
      // not be resolved or reached.
      const std::string_view refusal =
          !target || refusing
              ? "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
              : "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      co_await asio::async_write(*client, asio::buffer(refusal), kTuple);
      co_return;
    }
    const std::string_view established = "HTTP/1.1 200 Connection established\r\n\r\n";
    auto [write_error, written] =
        co_await asio::async_write(*client, asio::buffer(established), kTuple);
    if (write_error) co_return;
    ++served_;
    // Bytes the client sent right behind the head belong to the tunnel.
    head.consume(head_size);
    // The read may run past the blank line: of 100 bytes received with a head of 80, the last 20
    // are sent on here. This must finish before the pumps start, or later bytes could overtake
    // them.
    if (head.size() > 0) {
      auto [early_error, early_size] = co_await asio::async_write(*upstream, head.data(), kTuple);
      if (early_error) co_return;
    }
    asio::co_spawn(io_, pump(client, upstream), asio::detached);
    asio::co_spawn(io_, pump(upstream, client), asio::detached);
  }

  LoopbackThread loop_{"connect proxy"};  // first member: its context goes last
  // Bound to loop_, which must therefore stay declared above.
  asio::io_context& io_ = loop_.io;
  tcp::acceptor& acceptor_ = loop_.acceptor;
  std::atomic<bool> refusing_{false};
  std::atomic<std::size_t> served_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;  // guarded by mutex_
};

ConnectProxy::ConnectProxy() : state_(std::make_unique<State>()) {}

ConnectProxy::~ConnectProxy() = default;

std::string ConnectProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

unsigned short ConnectProxy::port() const {
  return state_->port();
}

std::size_t ConnectProxy::connects_served() const {
  return state_->connects_served();
}

std::vector<std::string> ConnectProxy::connect_targets() const {
  return state_->connect_targets();
}

void ConnectProxy::refuse(bool refusing) {
  state_->refuse(refusing);
}

}  // namespace greeter::testing

/*
 * Accepts loopback connections and, unless cut, joins each to a new connection to the target port
 * with two pumps, one per direction. The socket work runs in coroutines on one thread that drives
 * the io_context, while callers reach it through an atomic flag and posted handlers.
 */
#include "tests/support/tcp_relay.hpp"

#include "tests/support/loopback_listener.hpp"
#include "tests/support/socket_pump.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace greeter::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

class TcpRelay::State {
 public:
  explicit State(unsigned short target_port) : target_port_(target_port) {
    // The port is written before the thread starts and not changed afterwards, so port() can read
    // it without a lock.
    port_ = listen_on_loopback(acceptor_, "tcp relay");
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  ~State() {
    io_.stop();
    // The thread uses the members below, so it has to end before they are destroyed.
    thread_.join();
  }

  unsigned short port() const { return port_; }

  void cut(bool cutting) {
    // Stored before the handler is posted: a relay still connecting then sees the flag when it
    // resumes, and one that got past its check is already in open_.
    cut_.store(cutting);
    if (!cutting) return;
    std::promise<void> done;
    asio::post(io_, [this, &done] {
      for (const auto& weak : open_) {
        if (const auto socket = weak.lock()) {
          boost::system::error_code ignored;
          socket->close(ignored);
        }
      }
      open_.clear();
      done.set_value();
    });
    // Waiting keeps `done` alive for the handler. Calling this on the relay's own thread would
    // wait forever.
    done.get_future().wait();
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(kTuple);
      if (error == asio::error::operation_aborted) co_return;
      // While cut, the accepted socket is not handed on and closes when it goes out of scope.
      if (!error && !cut_.load()) asio::co_spawn(io_, relay(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> relay(tcp::socket client_socket) {
    auto client = std::make_shared<tcp::socket>(std::move(client_socket));
    auto upstream = std::make_shared<tcp::socket>(io_);
    auto [error] = co_await upstream->async_connect(
        {asio::ip::make_address_v4("127.0.0.1"), target_port_}, kTuple);
    // Checked again because a cut may have run during the connect, when these sockets were not yet
    // in open_.
    if (error || cut_.load()) co_return;
    // Only this thread touches the list; closed sockets leave it at the next cut.
    open_.push_back(client);
    open_.push_back(upstream);
    asio::co_spawn(io_, pump(client, upstream), asio::detached);
    asio::co_spawn(io_, pump(upstream, client), asio::detached);
  }

  asio::io_context io_;  // first member: destroyed last, after the connections it still holds
  tcp::acceptor acceptor_{io_};
  const unsigned short target_port_;
  unsigned short port_ = 0;
  std::atomic<bool> cut_{false};
  // Weak, so that the pumps alone keep a connection alive and its sockets close once both have
  // ended.
  std::vector<std::weak_ptr<tcp::socket>> open_;
  std::thread thread_;
};

TcpRelay::TcpRelay(unsigned short target_port) : state_(std::make_unique<State>(target_port)) {}

TcpRelay::~TcpRelay() = default;

unsigned short TcpRelay::port() const {
  return state_->port();
}

void TcpRelay::cut(bool cutting) {
  state_->cut(cutting);
}

}  // namespace greeter::testing

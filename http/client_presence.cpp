#include "http/client_presence.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace greeter::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

enum class Peer { gone, there, unknown };

// Peeks at what made the socket readable, without taking it from the next read.
Peer peek(tcp::socket& socket) {
  std::array<char, 1> byte{};
  boost::system::error_code error;
  socket.non_blocking(true, error);
  if (error) return Peer::unknown;
  const std::size_t got = socket.receive(asio::buffer(byte), tcp::socket::message_peek, error);
  boost::system::error_code ignored;
  socket.non_blocking(false, ignored);
  if (!error) return got > 0 ? Peer::there : Peer::unknown;
  if (error == asio::error::would_block || error == asio::error::try_again ||
      error == asio::error::interrupted) {
    return Peer::unknown;
  }
  return Peer::gone;  // end of stream, reset, or a socket no longer usable
}

}  // namespace

asio::awaitable<void> wait_until_peer_gone(tcp::socket& socket) {
  for (;;) {
    auto [error] = co_await socket.async_wait(tcp::socket::wait_read, kAsTuple);
    if (error) co_return;  // cancelled, or the socket failed: either way the watch is over
    switch (peek(socket)) {
      case Peer::gone: co_return;
      case Peer::there: co_await wait_forever(); co_return;
      case Peer::unknown: break;  // woken without cause; wait again
    }
  }
}

asio::awaitable<void> wait_forever() {
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await never.async_wait(kAsTuple);
}

}  // namespace greeter::http

#include "http/connection.hpp"

#include "http/connection_loop.hpp"
#include "platform/platform.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>

namespace greeter::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr int kKeepAliveSeconds = 15;
// How long and how much a closing connection still reads from a client that goes on sending.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
// What is read at a time while lingering, into one buffer per thread: the bytes are thrown
// away, so the thread's connections may share it.
constexpr std::size_t kDiscardSize = 16 * 1024;

asio::awaitable<void> discard_until_closed(tcp::socket& socket) {
  // What is read here is thrown away, so every connection of the thread may share the space.
  thread_local std::array<char, kDiscardSize> discarded;
  for (std::size_t dropped = 0; dropped < kLingerBytes;) {
    auto [error, got] =
        co_await socket.async_read_some(asio::buffer(discarded), connection_detail::kAsTuple);
    if (error) break;
    dropped += got;
  }
}

}  // namespace

template <>
struct StreamControl<tcp::socket> {
  static void prepare(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // So that write_now never blocks the thread: a full send buffer is an answer, not a wait.
    // Nothing else changes the mode: the connection's other reads and writes are asynchronous.
    socket.non_blocking(true, ignored);
    platform::enable_keepalive(static_cast<int>(socket.native_handle()), kKeepAliveSeconds,
                               kKeepAliveSeconds);
  }

  static std::size_t write_now(tcp::socket& socket, std::string_view bytes,
                               boost::system::error_code& error) {
    const std::size_t sent = socket.write_some(asio::buffer(bytes.data(), bytes.size()), error);
    if (error == asio::error::would_block || error == asio::error::try_again) error = {};
    return error ? 0 : sent;
  }

  static constexpr bool kWatchesClient = true;

  static std::string peer_address(tcp::socket& socket) {
    boost::system::error_code error;
    const tcp::endpoint peer = socket.remote_endpoint(error);
    if (error) return {};
    const asio::ip::address address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
  }

  // Closing a socket with unread bytes from the client resets the connection, and the reset can
  // overtake the reply still on its way: a proxy then loses the reply. So the sending side is
  // shut first and what the client still sends is read and dropped until it closes its side, for
  // a short while and a bounded number of bytes.
  static asio::awaitable<void> close(tcp::socket& socket, bool linger) {
    using namespace asio::experimental::awaitable_operators;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    if (linger) {
      asio::steady_timer limit(socket.get_executor(), kLingerTime);
      co_await (discard_until_closed(socket) || limit.async_wait(connection_detail::kAsTuple));
    }
    socket.close(ignored);
  }
};

template void serve_connection(tcp::socket, const ConnectionShared&);
template void close_idle_connections<tcp::socket>();

std::size_t busy_connections_here() {
  return connection_detail::busy_here;
}

}  // namespace greeter::http

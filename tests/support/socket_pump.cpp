/*
 * Carries bytes one way through a 16 KiB buffer, reading the next chunk only after the last one is
 * fully written, so a slow receiver holds the sender back.
 */
#include "tests/support/socket_pump.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace greeter::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  std::array<char, 16 * 1024> chunk;
  for (;;) {
    auto [read_error, size] = co_await from->async_read_some(asio::buffer(chunk), kTuple);
    if (size > 0) {
      auto [write_error, written] =
          co_await asio::async_write(*to, asio::buffer(chunk.data(), size), kTuple);
      if (write_error) break;
    }
    if (read_error) break;
  }
  // Only this direction is shut, so a pump running the other way on the same two sockets can still
  // finish.
  boost::system::error_code ignored;
  to->shutdown(tcp::socket::shutdown_send, ignored);
  from->shutdown(tcp::socket::shutdown_receive, ignored);
}

}  // namespace greeter::testing

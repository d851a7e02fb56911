#pragma once
// One direction of a relayed TCP connection, for the test proxies.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace greeter::testing {

// Copies from one socket to the other until either fails or ends, then passes the end on.
boost::asio::awaitable<void> pump(std::shared_ptr<boost::asio::ip::tcp::socket> from,
                                  std::shared_ptr<boost::asio::ip::tcp::socket> to);

}  // namespace greeter::testing

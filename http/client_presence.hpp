#pragma once
// Watching a connection, while its request is being worked on, for the client hanging up.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace greeter::http {

// Completes once the peer has closed or reset the socket; reads nothing off it. Bytes of a
// next request show the client is there: the watch then stops and never completes. A client
// that shuts down only its sending side counts as gone, as it cannot be told from one that left.
boost::asio::awaitable<void> wait_until_peer_gone(boost::asio::ip::tcp::socket& socket);

// Never completes; ends only when cancelled.
boost::asio::awaitable<void> wait_forever();

}  // namespace greeter::http

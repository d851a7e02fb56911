#pragma once
// One client connection, served by one coroutine from accept to close.
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

namespace greeter::http {

// Serves requests read from `stream` until the client hangs up or a reply ends the connection.
// Built for boost::asio::ip::tcp::socket, and for boost::beast::test::stream so that tests can
// feed raw bytes without a socket.
template <class Stream>
boost::asio::awaitable<void> serve_connection(Stream stream, const Handler& handler);

}  // namespace greeter::http

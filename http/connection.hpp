#pragma once
// One client connection, served by one coroutine from accept to close.
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace greeter::http {

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              const Handler& handler);

}  // namespace greeter::http

#pragma once
// The listening socket of a test peer: 127.0.0.1 on a port the system picks.
#include <boost/asio/ip/tcp.hpp>

#include <string_view>

namespace greeter::testing {

// Opens, binds and listens; its port. A peer that cannot listen ends the test program,
// saying so under `who`'s name.
unsigned short listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor, std::string_view who);

}  // namespace greeter::testing

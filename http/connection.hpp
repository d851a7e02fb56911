#pragma once
// One client connection, served by one coroutine from accept to close.
#include "http/memory_budget.hpp"
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace greeter::http {

// Serves requests read from `stream` until the client hangs up or a reply ends the connection.
// What it buffers of unfinished requests counts against `budget`. Defined for TCP sockets in
// connection.cpp and for any other stream in connection_impl.hpp.
template <class Stream>
boost::asio::awaitable<void> serve_connection(Stream stream, const Handler& handler,
                                              MemoryBudget& budget);

extern template boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket,
                                                              const Handler&, MemoryBudget&);

}  // namespace greeter::http

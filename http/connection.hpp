#pragma once
// One client connection, served by a coroutine on the I/O thread that accepted it, for its
// whole life.
#include "http/memory_budget.hpp"
#include "http/message.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace greeter::http {

// What every connection of a server shares; all of it must outlive the connections.
struct ConnectionShared {
  const Handler& handler;
  MemoryBudget& budget;  // what unfinished requests buffer counts against it
};

// Starts serving requests read from `stream`, on the stream's executor, until the client hangs
// up or a reply ends the connection; returns at once. Defined for TCP sockets in connection.cpp
// and for any other stream in connection_loop.hpp.
template <class Stream>
void serve_connection(Stream stream, const ConnectionShared& shared);

extern template void serve_connection(boost::asio::ip::tcp::socket, const ConnectionShared&);

}  // namespace greeter::http

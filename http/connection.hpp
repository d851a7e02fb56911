#pragma once
// One client connection, served by a coroutine on the I/O thread that accepted it, for its
// whole life.
#include "http/memory_budget.hpp"
#include "http/message.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>

namespace greeter::http {

// What every connection of a server shares; all of it must outlive the connections.
struct ConnectionShared {
  const Handler& handler;
  MemoryBudget& budget;  // what unfinished requests buffer counts against it
  // Set once a stop has begun: each reply is then its connection's last.
  const std::atomic<bool>& stopping;
  // Connections open, counted up when one is taken and down when it is closed; none: not counted.
  // One count for all threads: it changes once a connection, not once a request.
  std::atomic<std::size_t>* open_connections = nullptr;
};

// Starts serving requests read from `stream`, on the stream's executor, until the client hangs
// up or a reply ends the connection; returns at once. Defined for TCP sockets in connection.cpp
// and for any other stream in connection_loop.hpp.
template <class Stream>
void serve_connection(Stream stream, const ConnectionShared& shared);

extern template void serve_connection(boost::asio::ip::tcp::socket, const ConnectionShared&);

// For a stop, on each I/O thread: closes the thread's idle connections, which wait with no
// coroutine of their own, at once; and counts its connections still serving a request.
template <class Stream>
void close_idle_connections();
std::size_t busy_connections_here();

extern template void close_idle_connections<boost::asio::ip::tcp::socket>();

}  // namespace greeter::http

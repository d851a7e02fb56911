#pragma once
// One client connection: a coroutine serves its requests, and between them it waits parked.
#include "http/memory_budget.hpp"
#include "http/message.hpp"
#include "http/thread_loads.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <span>

namespace greeter::http {

// What every connection of a server shares; all of it must outlive the executors.
struct ConnectionShared {
  const Handler& handler;
  MemoryBudget& budget;  // what unfinished requests buffer counts against it
  ThreadLoads& loads;
  // Each I/O thread's executor, in the order `loads` counts the threads.
  std::span<const boost::asio::any_io_executor> executors;
};

// Starts serving requests read from `stream`, whose executor is that of I/O thread `thread`,
// until the client hangs up or a reply ends the connection; returns at once. Between requests
// the connection may move to another thread. Defined for TCP sockets in connection.cpp and for
// any other stream in connection_impl.hpp.
template <class Stream>
void serve_connection(Stream stream, const ConnectionShared& shared, std::size_t thread);

extern template void serve_connection(boost::asio::ip::tcp::socket, const ConnectionShared&,
                                      std::size_t);

}  // namespace greeter::http

#pragma once
// One client connection: a coroutine serves its requests, and between them it waits parked.
#include "http/memory_budget.hpp"
#include "http/message.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace greeter::http {

// Starts serving requests read from `stream`, on its executor, until the client hangs up or a
// reply ends the connection; returns at once. What it buffers of unfinished requests counts
// against `budget`; `handler` and `budget` must outlive the stream's executor. Defined for TCP
// sockets in connection.cpp and for any other stream in connection_impl.hpp.
template <class Stream>
void serve_connection(Stream stream, const Handler& handler, MemoryBudget& budget);

extern template void serve_connection(boost::asio::ip::tcp::socket, const Handler&, MemoryBudget&);

}  // namespace greeter::http

#pragma once
// Drives a hiredis async context from an Asio executor: hiredis's read and write hooks
// become waits on the context's socket, and ready sockets call back into hiredis.
#include <boost/asio/any_io_executor.hpp>

#include <functional>

struct redisAsyncContext;

namespace greeter::redis {

// Hooks the context's events onto the executor, which must run on one thread at a time.
// `on_closed` runs when hiredis frees the context, whoever asked for it. False when the
// socket cannot be watched; the context is then left as it was.
bool attach_asio_events(redisAsyncContext* context, const boost::asio::any_io_executor& executor,
                        std::function<void()> on_closed);

}  // namespace greeter::redis

#pragma once
// An await that ends only when cancelled: the stand-in for an event that never comes.
#include <boost/asio/awaitable.hpp>

namespace greeter::http {

boost::asio::awaitable<void> wait_forever();

}  // namespace greeter::http

/*
 * Suspends the caller on a timer set to the clock's last time point, so in practice only
 * cancellation ends the wait.
 */
#include "http/wait_forever.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace greeter::http {

boost::asio::awaitable<void> wait_forever() {
  boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                  boost::asio::steady_timer::time_point::max());
  // as_tuple returns the cancelled wait's error as a value, dropped here, where plain
  // use_awaitable would throw it.
  co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace greeter::http

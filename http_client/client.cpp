/*
 * Runs each GET on the awaiting coroutine's own executor: get() suspends with a completion
 * handler, start_get() obtains the driver for that execution context, and the driver takes over
 * the URL and handler. Failures found before a driver starts reach the same handler as ordinary
 * results. The destructor marks the shared core stopped, then asks each registered context to drop
 * its pending work.
 */
#include "http_client/client.hpp"

#include "http_client/client_core.hpp"
#include "http_client/drivers.hpp"
#include "http_client/transfer.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <utility>

namespace greeter::http_client {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

void start_get(const std::shared_ptr<ClientCore>& core, const asio::any_io_executor& executor,
               std::string url, FetchHandler handler) {
  // Posting keeps the handler from running inside the initiating call. The handler is moved out,
  // so a caller must return straight after fail().
  auto fail = [&executor, &handler](std::string why) {
    asio::post(executor, [handler = std::move(handler), why = std::move(why)]() mutable {
      std::move(handler)(failure(std::move(why)));
    });
  };
  if (core->unusable) return fail(*core->unusable);
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  if (!asio::has_service<Drivers>(context)) {
    // A context shuts its services down newest first; the drivers' sockets and timers need
    // theirs to outlast the drivers, so those are made before.
    const asio::steady_timer timer(executor);
    const tcp::socket socket(executor);
  }
  std::string why;
  const auto driver = asio::use_service<Drivers>(context).driver_for(core, executor, why);
  if (!driver) return fail(std::move(why));
  driver->start(std::move(url), std::move(handler));
}

}  // namespace

Client::Client(ClientSettings settings)
    : core_(std::make_shared<ClientCore>(std::move(settings))) {}

Client::~Client() {
  std::lock_guard lock(core_->mutex);
  core_->stopped = true;
  // Under the lock, so that no context ends between the look and the post.
  for (const auto& [drivers, executor] : core_->contexts) {
    // The captured copy of core_ keeps the core alive until the drop has run, which may be after
    // this client is gone.
    asio::post(executor,
               [core = core_, drivers = drivers] { drivers->drop(*core, "client stopped"); });
  }
}

asio::awaitable<FetchResult> Client::get(std::string url) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The initiation runs while this frame is suspended in the co_await, so the captured reference
  // to executor stays valid for it.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(FetchResult)>(
      [&core = core_, &executor](FetchHandler handler, std::string target) {
        start_get(core, executor, std::move(target), std::move(handler));
      },
      asio::use_awaitable, std::move(url));
}

}  // namespace greeter::http_client

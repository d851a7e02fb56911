#include "redis/client.hpp"

#include "platform/thread_own.hpp"
#include "redis/connection.hpp"
#include "redis/protocol.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <vector>

namespace greeter::redis {

namespace asio = boost::asio;

namespace {

// A connection this thread made, for the context it runs on. Each I/O thread runs one
// context, so this holds one entry per client there, looked up without a lock; a context
// that is gone took its connection along, and its entry is expired.
struct ThreadConnection {
  const ClientCore* core;
  asio::execution_context* context;
  std::weak_ptr<Connection> connection;
};

// The calling context's connection, made and started on first use.
std::shared_ptr<Connection> connection_for(const std::shared_ptr<ClientCore>& core,
                                           const asio::any_io_executor& executor) {
  asio::execution_context* context = &asio::query(executor, asio::execution::context);
  auto& t_connections = platform::thread_own<std::vector<ThreadConnection>>();
  for (const ThreadConnection& known : t_connections) {
    if (known.core != core.get() || known.context != context) continue;
    if (auto alive = known.connection.lock()) return alive;
  }
  // An expired entry's connection held its core and context: a new one at either address
  // is not the old one.
  std::erase_if(t_connections, [](const auto& entry) { return entry.connection.expired(); });
  auto made = std::make_shared<Connection>(executor, core);
  t_connections.push_back({core.get(), context, made});
  {
    std::lock_guard lock(core->mutex);
    std::erase_if(core->connections, [](const auto& entry) { return entry.expired(); });
    core->connections.push_back(made);
  }
  made->start();
  return made;
}

}  // namespace

std::string describe(const ServerAddress& address) {
  if (address.sentinels.empty()) return "redis " + host_and_port({address.host, address.port});
  std::string sentinels;
  for (const HostPort& sentinel : address.sentinels) {
    if (!sentinels.empty()) sentinels += ',';
    sentinels += host_and_port(sentinel);
  }
  return "redis-sentinel " + sentinels + "/" + address.service_name;
}

Client::Client(ClientSettings settings)
    : core_(std::make_shared<ClientCore>(std::move(settings))) {}

Client::~Client() {
  std::vector<std::weak_ptr<Connection>> connections;
  {
    std::lock_guard lock(core_->mutex);
    connections.swap(core_->connections);
  }
  for (const auto& entry : connections) {
    if (auto connection = entry.lock()) {
      const asio::any_io_executor executor = connection->executor();
      asio::post(executor, [connection = std::move(connection)] { connection->close(); });
    }
  }
}

// Not a coroutine: the caller's frame waits for the reply itself, and the connection is looked
// up, and the arguments formatted straight into its buffer, when the caller starts waiting. No
// frame of ours then holds a reference to the connection while it holds the caller's handler.
asio::awaitable<Reply> Client::command(std::span<const std::string_view> arguments) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Reply)>(
      [this, arguments](auto handler) {
        const auto executor = asio::get_associated_executor(handler);
        connection_for(core_, executor)->execute(arguments, ReplyHandler(std::move(handler)));
      },
      asio::use_awaitable);
}

asio::awaitable<std::optional<std::string>> Client::check() {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const auto connection = std::make_shared<Connection>(executor, core_);
  const std::optional<std::string> problem = co_await connection->connect_once();
  if (!problem) co_return std::nullopt;
  co_return describe(core_->settings.server) + ": " + *problem;
}

}  // namespace greeter::redis

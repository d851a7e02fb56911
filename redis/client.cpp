#include "redis/client.hpp"

#include "redis/connection.hpp"
#include "redis/protocol.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace greeter::redis {

namespace asio = boost::asio;

namespace {

// The calling context's connection, made and started on first use.
std::shared_ptr<Connection> connection_for(const std::shared_ptr<ClientCore>& core,
                                           const asio::any_io_executor& executor) {
  asio::execution_context* context = &asio::query(executor, asio::execution::context);
  std::shared_ptr<Connection> made;
  {
    std::lock_guard lock(core->mutex);
    for (const auto& [known, connection] : core->connections) {
      if (known != context) continue;
      if (auto alive = connection.lock()) return alive;
    }
    // A context destroyed took its connection along; another may now sit at its address.
    std::erase_if(core->connections, [](const auto& entry) { return entry.second.expired(); });
    made = std::make_shared<Connection>(executor, core);
    core->connections.emplace_back(context, made);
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
  std::vector<std::pair<asio::execution_context*, std::weak_ptr<Connection>>> connections;
  {
    std::lock_guard lock(core_->mutex);
    connections.swap(core_->connections);
  }
  for (const auto& entry : connections) {
    if (auto connection = entry.second.lock()) {
      const asio::any_io_executor executor = connection->executor();
      asio::post(executor, [connection = std::move(connection)] { connection->close(); });
    }
  }
}

asio::awaitable<Reply> Client::command(std::span<const std::string_view> arguments) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The connection is looked up inside the initiation so this frame holds no reference to
  // it while waiting: the connection holds the frame's handler. The arguments are formatted
  // there too, straight into the connection's buffer.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Reply)>(
      [&](auto handler) {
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

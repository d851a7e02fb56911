#include "redis/client.hpp"

#include "redis/connection.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>

#include <mutex>
#include <unordered_map>
#include <vector>

namespace greeter::redis {

namespace asio = boost::asio;

struct ConnectionRegistry : std::enable_shared_from_this<ConnectionRegistry> {
  explicit ConnectionRegistry(ClientSettings given) : settings(std::move(given)) {}

  std::shared_ptr<Connection> connection_for(const asio::any_io_executor& executor);
  // Closes the context's connection while the context shuts down.
  void forget(asio::execution_context& context);

  const ClientSettings settings;
  std::mutex mutex;
  std::unordered_map<asio::execution_context*, std::shared_ptr<Connection>> connections;
};

namespace {

// Lives in each I/O context a client has a connection on and dies with it. The connection's
// socket and timers belong to the context, so the connection must go first.
class ContextWatch final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit ContextWatch(asio::execution_context& context) : service(context) {}

  void add(std::weak_ptr<ConnectionRegistry> registry) {
    std::lock_guard lock(mutex_);
    registries_.push_back(std::move(registry));
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<ConnectionRegistry>> registries;
    {
      std::lock_guard lock(mutex_);
      registries.swap(registries_);
    }
    for (const auto& registry : registries) {
      if (const auto alive = registry.lock()) alive->forget(context());
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<ConnectionRegistry>> registries_;
};

asio::execution_context::id ContextWatch::id;

// hiredis writes with write(2): without this, a server that went away would end the
// process with SIGPIPE instead of failing one connection.
void ignore_broken_pipes() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      signal(SIGPIPE, SIG_IGN);
    }
  });
}

std::string ping_command() {
  const std::string_view ping[] = {"PING"};
  return format_command(ping);
}

// Sends the command on the connection and resumes the caller with the reply.
asio::awaitable<Reply> run_on(std::shared_ptr<Connection> connection, std::string command) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Reply)>(
      [&](auto handler) {
        connection->execute(std::move(command), ReplyHandler(std::move(handler)));
      },
      asio::use_awaitable);
}

}  // namespace

std::shared_ptr<Connection> ConnectionRegistry::connection_for(
    const asio::any_io_executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  std::shared_ptr<Connection> made;
  {
    std::lock_guard lock(mutex);
    const auto found = connections.find(&context);
    if (found != connections.end()) return found->second;
    made = std::make_shared<Connection>(executor, settings, Connection::Retry::after_failure);
    connections.emplace(&context, made);
  }
  // Added after the connection made its timers, so the context shuts the watch down before
  // the services those timers use.
  asio::use_service<ContextWatch>(context).add(weak_from_this());
  return made;
}

void ConnectionRegistry::forget(asio::execution_context& context) {
  std::shared_ptr<Connection> leaving;
  {
    std::lock_guard lock(mutex);
    const auto found = connections.find(&context);
    if (found == connections.end()) return;
    leaving = std::move(found->second);
    connections.erase(found);
  }
  // Closed here, outside the lock.
}

std::string describe(const ServerAddress& address) {
  const bool v6 = address.host.find(':') != std::string::npos;
  return "redis " + (v6 ? "[" + address.host + "]" : address.host) + ":" +
         std::to_string(address.port);
}

Client::Client(ClientSettings settings)
    : registry_(std::make_shared<ConnectionRegistry>(std::move(settings))) {
  ignore_broken_pipes();
}

Client::~Client() {
  std::unordered_map<asio::execution_context*, std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(registry_->mutex);
    connections.swap(registry_->connections);
  }
}

asio::awaitable<Reply> Client::command(std::span<const std::string_view> arguments) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::string formatted = format_command(arguments);
  // The connection is looked up inside the initiation so this frame holds no reference to
  // it while waiting: the connection holds the frame's handler.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Reply)>(
      [&](auto handler) {
        registry_->connection_for(executor)->execute(std::move(formatted),
                                                     ReplyHandler(std::move(handler)));
      },
      asio::use_awaitable);
}

asio::awaitable<std::optional<std::string>> Client::check() {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const auto connection =
      std::make_shared<Connection>(executor, registry_->settings, Connection::Retry::never);
  const Reply reply = co_await run_on(connection, ping_command());
  std::string problem = connection->refusal();
  if (problem.empty() && !reply.is_status("PONG")) {
    problem =
        reply.kind == Reply::Kind::failed ? reply.text : "unexpected answer to PING: " + reply.text;
  }
  if (problem.empty()) co_return std::nullopt;
  co_return describe(registry_->settings.server) + ": " + problem;
}

}  // namespace greeter::redis

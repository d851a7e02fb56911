#pragma once
// Running the client's coroutines to their end on a test's own context.
#include "redis/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <vector>

namespace greeter::redis {

// Runs the context until the coroutine is done. An open connection always waits for the
// server's next bytes, so the context itself never runs out of work.
template <typename Result>
Result run(boost::asio::io_context& context, boost::asio::awaitable<Result> operation) {
  using namespace std::chrono_literals;
  auto result = boost::asio::co_spawn(context, std::move(operation), boost::asio::use_future);
  context.restart();
  while (result.wait_for(0s) != std::future_status::ready) {
    if (context.run_one_for(10s) == 0) {
      ADD_FAILURE() << "the operation did not complete";
      return Result{};
    }
  }
  return result.get();
}

inline boost::asio::awaitable<Reply> send(Client& client, std::vector<std::string> arguments) {
  const std::vector<std::string_view> views(arguments.begin(), arguments.end());
  co_return co_await client.command(views);
}

}  // namespace greeter::redis

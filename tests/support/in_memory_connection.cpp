#include "tests/support/in_memory_connection.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "http/connection_loop.hpp"

namespace greeter::http {

// The in-memory stream has nothing to set and is simply closed.
template <>
struct StreamControl<boost::beast::test::stream> {
  static void prepare(boost::beast::test::stream&) {}
  // Everything goes through the stream's asynchronous writes, which the tests can make fail.
  static std::size_t write_now(boost::beast::test::stream&, std::string_view,
                               boost::system::error_code&) {
    return 0;
  }
  // Its client never hangs up while a request is being worked on: it has closed its side after
  // sending everything, which a watch would take for a hang-up.
  static constexpr bool kWatchesClient = false;
  // It comes from nowhere in particular.
  static std::string peer_address(boost::beast::test::stream&) { return {}; }
  static boost::asio::awaitable<void> close(boost::beast::test::stream& stream, bool) {
    stream.close();
    co_return;
  }
};

}  // namespace greeter::http

namespace greeter::testing {

std::string serve_raw_bytes(std::string_view raw, std::size_t read_size,
                            const http::Handler& handler) {
  boost::asio::io_context context;
  boost::beast::test::stream client(context);
  boost::beast::test::stream server(context);
  client.connect(server);
  server.append(raw);
  server.read_size(read_size);
  // The server reads the end of the stream once it has read all of `raw`.
  server.close_remote();
  http::MemoryBudget budget(http::default_request_memory_budget());
  const std::atomic<bool> stopping = false;
  const http::ConnectionShared shared{handler, budget, stopping};
  http::serve_connection(std::move(server), shared);
  context.run();
  return std::string(client.str());
}

std::string without_date_lines(std::string replies) {
  constexpr std::string_view kDateLine = "\r\nDate: ";
  for (auto found = replies.find(kDateLine); found != std::string::npos;
       found = replies.find(kDateLine, found)) {
    replies.erase(found, replies.find('\r', found + 2) - found);
  }
  return replies;
}

}  // namespace greeter::testing

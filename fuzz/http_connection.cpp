// Raw bytes from a client, served through the whole connection loop over an in-memory stream:
// several requests per input (pipelined, keep-alive, bodies, 100-continue). The first byte
// chooses how many bytes each read returns (more for a long input), so requests also arrive
// in pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "http/message.hpp"
#include "tests/support/in_memory_connection.hpp"

namespace {

namespace asio = boost::asio;
using greeter::fuzz::check;
using greeter::http::BodyResult;
using greeter::http::Request;
using greeter::http::Response;
using greeter::testing::serve_raw_bytes;
using greeter::testing::without_date_lines;

constexpr std::size_t kBodyLimit = 64 * 1024;
constexpr std::size_t kSmallBodyLimit = 16;

// "/unread" leaves the body to the server, "/small" reads at most 16 bytes, anything else reads
// up to 64 KiB; each echoes what it read.
asio::awaitable<void> handle(Request& request, Response& response) {
  if (request.path() == "/unread") {
    response.body = "unread";
    co_return;
  }
  const std::size_t limit = request.path() == "/small" ? kSmallBodyLimit : kBodyLimit;
  const BodyResult body = co_await request.read_body(limit);
  check(body.body.size() <= limit);
  if (body.failed) response.status = 400;
  if (body.too_large) response.status = 413;
  response.body = body.body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const greeter::http::Handler handler = handle;
  // Reads of a few bytes each through a long input would take longer than they are worth.
  const std::size_t read_size =
      std::max<std::size_t>(data[0] == 0 ? size : data[0], size / 4096 + 1);
  const std::string_view requests = greeter::fuzz::as_text(data + 1, size - 1);
  const std::string replies = serve_raw_bytes(requests, read_size, handler);

  // Whatever the input, the server answers with an HTTP/1.x status line or not at all.
  check(replies.empty() || replies.starts_with("HTTP/1.0 ") || replies.starts_with("HTTP/1.1 "));

  // How the bytes were cut into reads must not change the answers. "/small" is left out: it may
  // stop at the limit before or after a fault further on in the body, depending on the cut.
  if (read_size < size && requests.find("/small") == std::string_view::npos) {
    check(without_date_lines(replies) ==
          without_date_lines(serve_raw_bytes(requests, size, handler)));
  }
  return 0;
}

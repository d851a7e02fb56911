#pragma once
// A blocking HTTP/1.x client for tests: raw bytes out, parsed responses in, with a
// receive time limit so a faulty server fails a test instead of hanging it.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace greeter::testing {

struct ReceivedResponse {
  unsigned status = 0;
  unsigned version = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::vector<std::string> header_values(std::string_view name) const;
  std::string header(std::string_view name) const;  // the first value, or ""
  bool has_header(std::string_view name) const;
};

class TestConnection {
 public:
  // From `from`, another loopback address where a test needs two clients apart.
  explicit TestConnection(unsigned short port,
                          std::chrono::milliseconds receive_limit = std::chrono::seconds(10),
                          std::string_view from = "127.0.0.1");

  void send(std::string_view bytes);
  void send_byte_by_byte(std::string_view bytes);
  // Ends the sending side only: the server reads the end of the stream, and replies still come.
  void shut_sending_side();
  // Makes the socket's receive buffer as small as the system allows, before anything is read.
  void shrink_receive_buffer();
  // The next response; nullopt when the connection closed or nothing came in time.
  std::optional<ReceivedResponse> receive(bool answer_to_head = false);
  // True when the server closes the connection (after any bytes still in flight).
  bool closed_by_server();
  // Raw bytes until the server closes or the time limit passes.
  std::string read_until_close();

 private:
  boost::asio::io_context context_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::chrono::milliseconds receive_limit_;
};

// One request on a fresh connection, and its response.
std::optional<ReceivedResponse> exchange(unsigned short port, std::string_view raw_request);

// "GET <target> HTTP/1.1" with a Host and the extra header lines ("Name: value").
std::string request_bytes(std::string_view method, std::string_view target,
                          std::vector<std::string> header_lines = {},
                          std::string_view host = "example.test:8080", std::string_view body = "");

}  // namespace greeter::testing

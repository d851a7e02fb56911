/*
 * Drives a server over a blocking loopback socket, sending whatever bytes a test supplies,
 * well-formed or not, and reading back parsed responses or raw bytes. Sending ignores errors, so a
 * connection the server has dropped shows up in the reads that follow. Reads pass through an
 * adapter that polls first, which bounds each wait for data rather than the whole exchange. What
 * Beast reads past the end of one response stays in the connection's buffer for the next receive()
 * or read_until_close().
 */
#include "tests/support/http_test_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <thread>

namespace greeter::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {

// The socket's read side for Beast, giving up once nothing arrives within the receive limit.
// A blocking read alone would wait for ever: Asio takes the time-out for "try again" and waits.
class TimedReader {
 public:
  using executor_type = tcp::socket::executor_type;

  TimedReader(tcp::socket& socket, std::chrono::milliseconds limit)
      : socket_(socket), limit_(limit) {}

  executor_type get_executor() { return socket_.get_executor(); }

  // Polls, then reads only what is there. A hang-up or socket error also ends the poll, and the
  // read then reports it. The limit starts afresh with each call, so a peer that keeps trickling
  // bytes can hold a caller longer than the limit.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& error) {
    pollfd readable{socket_.native_handle(), POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(limit_.count()));
    if (ready == 0) {
      error = asio::error::timed_out;
      return 0;
    }
    return socket_.read_some(buffers, error);
  }

  // Beast's requirements for a synchronous read stream include this throwing form beside the one
  // with an error code.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code error;
    const std::size_t got = read_some(buffers, error);
    if (error) throw boost::system::system_error(error);
    return got;
  }

 private:
  tcp::socket& socket_;
  std::chrono::milliseconds limit_;
};

}  // namespace

// Keeps the received order and repeated fields, so two Set-Cookie lines give two values; no match
// gives an empty vector.
std::vector<std::string> ReceivedResponse::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [header_name, value] : headers) {
    if (beast::iequals(header_name, name)) values.push_back(value);
  }
  return values;
}

std::string ReceivedResponse::header(std::string_view name) const {
  for (const auto& [header_name, value] : headers) {
    if (beast::iequals(header_name, name)) return value;
  }
  return "";
}

// True even for a header whose value is empty, which header() cannot tell from a missing one.
bool ReceivedResponse::has_header(std::string_view name) const {
  return !header_values(name).empty();
}

TestConnection::TestConnection(unsigned short port, std::chrono::milliseconds receive_limit,
                               std::string_view from)
    : socket_(context_), receive_limit_(receive_limit) {
  socket_.open(tcp::v4());
  // Binding before connecting fixes the source address the server sees; port 0 leaves the port to
  // the system. A failure here or in connecting throws out of the constructor.
  socket_.bind(tcp::endpoint(asio::ip::make_address(from), 0));
  socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  timeval limit{};
  // Split because tv_usec must stay below one million: 1500 ms becomes 1 s and 500000 µs.
  limit.tv_sec = static_cast<time_t>(receive_limit.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>((receive_limit.count() % 1000) * 1000);
  setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // Without this, small writes could be held back and merged, which would defeat
  // send_byte_by_byte().
  socket_.set_option(tcp::no_delay(true));
}

// A server may answer and close before it has taken all the bytes; ignoring the error lets the
// test go on to read that answer.
void TestConnection::send(std::string_view bytes) {
  boost::system::error_code ignored;
  asio::write(socket_, asio::buffer(bytes), ignored);
}

void TestConnection::send_byte_by_byte(std::string_view bytes) {
  for (const char byte : bytes) {
    send(std::string_view(&byte, 1));
    // A short pause, so the bytes tend to arrive in separate reads.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void TestConnection::shut_sending_side() {
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void TestConnection::shrink_receive_buffer() {
  boost::system::error_code ignored;
  socket_.set_option(asio::socket_base::receive_buffer_size(1), ignored);
}

std::optional<ReceivedResponse> TestConnection::receive(bool answer_to_head) {
  beast::http::response_parser<beast::http::string_body> parser;
  // Both limits are well above Beast's defaults, so large replies parse instead of failing.
  parser.header_limit(16 * 1024 * 1024);
  parser.body_limit(64 * 1024 * 1024);
  // An answer to HEAD may announce a Content-Length with no body after it; without the skip the
  // parser would wait for that body until the limit.
  if (answer_to_head) parser.skip(true);
  boost::system::error_code error;
  TimedReader reader(socket_, receive_limit_);
  beast::http::read(reader, buffer_, parser, error);
  // A close, a time-out, a malformed reply and an exceeded limit all end up here as nullopt.
  if (error) return std::nullopt;
  ReceivedResponse response;
  const auto& message = parser.get();
  response.status = message.result_int();
  // Beast's form of the version: 11 for HTTP/1.1, 10 for HTTP/1.0.
  response.version = message.version();
  for (const auto& field : message) {
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  response.body = message.body();
  return response;
}

bool TestConnection::closed_by_server() {
  boost::system::error_code error;
  std::array<char, 4096> scratch{};
  TimedReader reader(socket_, receive_limit_);
  for (;;) {
    reader.read_some(asio::buffer(scratch), error);
    // A reset counts as closing too, since a system may send one when a socket is closed with
    // input still unread.
    if (error == asio::error::eof || error == asio::error::connection_reset) return true;
    if (error) return false;  // the time limit passed with the connection still open
  }
}

std::string TestConnection::read_until_close() {
  // Starts with what an earlier receive() read too far; a flat buffer is contiguous, so one
  // pointer and a size cover it.
  std::string bytes(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  buffer_.consume(buffer_.size());
  boost::system::error_code error;
  std::array<char, 4096> scratch{};
  TimedReader reader(socket_, receive_limit_);
  for (;;) {
    const std::size_t got = reader.read_some(asio::buffer(scratch), error);
    bytes.append(scratch.data(), got);
    // Checked after the append, so bytes already read are kept whether the server closed or the
    // time ran out.
    if (error) return bytes;
  }
}

std::optional<ReceivedResponse> exchange(unsigned short port, std::string_view raw_request) {
  TestConnection connection(port);
  connection.send(raw_request);
  return connection.receive(raw_request.starts_with("HEAD "));
}

// Nothing is checked or escaped, so a test can build a faulty request. POST to "/a" with host "h"
// and body "hi" gives "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi"; an empty body
// gets no Content-Length.
std::string request_bytes(std::string_view method, std::string_view target,
                          std::vector<std::string> header_lines, std::string_view host,
                          std::string_view body) {
  std::string bytes;
  bytes += method;
  bytes += ' ';
  bytes += target;
  bytes += " HTTP/1.1\r\nHost: ";
  bytes += host;
  bytes += "\r\n";
  for (const std::string& line : header_lines) bytes += line + "\r\n";
  if (!body.empty()) bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  bytes += "\r\n";
  bytes += body;
  return bytes;
}

}  // namespace greeter::testing

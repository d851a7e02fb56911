#include "http/connection.hpp"

#include "http/reply_writer.hpp"
#include "platform/platform.hpp"
#include "url/percent_encoding.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace greeter::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beast_http = boost::beast::http;
using asio::ip::tcp;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// Request line and headers together; the extra 4 KiB is room for the request line.
constexpr std::size_t kHeaderLimit = 1024 * 1024 + 4096;
// What the server reads of a body no handler wanted, to keep the connection usable.
constexpr std::size_t kDrainLimit = 256 * 1024;
// Buffers larger than this after a request are given back, so idle connections stay small.
constexpr std::size_t kKeptBufferSize = 4096;
constexpr std::size_t kBodyChunkSize = 16 * 1024;
constexpr std::size_t kReadSize = 64 * 1024;
constexpr int kKeepAliveSeconds = 15;
// How long and how much a closing connection still reads from a client that goes on sending.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;

using Parser = beast_http::request_parser<beast_http::buffer_body>;

struct Refusal {
  unsigned status;
  std::string_view reason;
};

// Beast refuses every version but 1.0 and 1.1 as malformed; a well-formed "HTTP/x.y" of
// another major version is one the server does not speak. Only the version's first eight bytes
// count, as Beast decides on those whether the rest has arrived or not.
bool names_other_major_version(std::string_view request_line) {
  const auto method_end = request_line.find(' ');
  if (method_end == std::string_view::npos) return false;
  const auto target_end = request_line.find(' ', method_end + 1);
  if (target_end == std::string_view::npos) return false;
  const std::string_view version = request_line.substr(target_end + 1, 8);
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  return version.size() == 8 && version.starts_with("HTTP/") && is_digit(version[5]) &&
         version[6] == '.' && is_digit(version[7]) && version[5] != '1';
}

// `unparsed` starts with what the parser has not consumed: the request line when it is at fault.
Refusal refusal_for_parse_error(const beast::error_code& failure, std::string_view unparsed) {
  using beast_http::error;
  if (failure == error::header_limit || failure == error::buffer_overflow) return {431, ""};
  if (failure == error::bad_version) {
    if (names_other_major_version(unparsed)) return {505, "unsupported protocol version"};
    return {400, "malformed HTTP version"};
  }
  if (failure == error::bad_content_length || failure == error::multiple_content_length) {
    return {400, "bad Content-Length"};
  }
  if (failure == error::bad_transfer_encoding) return {400, "bad Transfer-Encoding"};
  if (failure == error::bad_method || failure == error::bad_target) {
    return {400, "malformed request line"};
  }
  return {400, "malformed MIME header line"};
}

// A peer that hangs up, before or in the middle of a request, gets no answer.
bool is_hang_up(const beast::error_code& error) {
  return error == beast_http::error::end_of_stream || error == beast_http::error::partial_message ||
         error.category() !=
             beast_http::make_error_code(beast_http::error::end_of_stream).category();
}

// Hosts as a client may send them: letters, digits, IPv6 brackets and URL sub-delimiters.
bool is_valid_host(std::string_view host) {
  for (const char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    const bool allowed = (byte >= '0' && byte <= '9') ||
                         ((byte | 0x20) >= 'a' && (byte | 0x20) <= 'z') ||
                         std::string_view("!$%&'()*+,-.:;=[]_~").find(c) != std::string_view::npos;
    if (!allowed) return false;
  }
  return true;
}

// Header lines end in CRLF. Beast parses a header that arrives in pieces only once its closing
// blank line "\r\n\r\n" is in, so a header with a lone CR or LF, which may never get one,
// would be awaited forever; the bytes are checked as they arrive instead, up to that blank line.
// What arrived in the first read Beast parses at once, though, so the header is handed to it
// only when the blank line is in: a fault is then answered the same however the bytes were cut.
class LineEndCheck {
 public:
  // False when `bytes`, the header's next bytes, hold a lone CR or LF.
  bool accept(std::string_view bytes) {
    for (const char c : bytes) {
      if (header_ended_) return true;
      if (after_cr_) {
        if (c != '\n') return false;
        after_cr_ = false;
        header_ended_ = line_length_ == 0;
        line_length_ = 0;
        in_request_line_ = false;
      } else if (c == '\r') {
        after_cr_ = true;
      } else if (c == '\n') {
        return false;
      } else {
        ++line_length_;
      }
    }
    return true;
  }
  bool in_request_line() const { return in_request_line_; }
  bool header_ended() const { return header_ended_; }

 private:
  bool after_cr_ = false;
  bool header_ended_ = false;
  bool in_request_line_ = true;
  std::size_t line_length_ = 0;
};

struct PutResult {
  beast::error_code error;
  std::size_t used = 0;
};

// Either a parsed header, or what to answer instead (nothing when the client hung up).
struct HeaderRead {
  bool complete = false;
  std::optional<Refusal> refusal;
};

std::optional<RequestTarget> split_target(std::string_view target, bool is_connect) {
  RequestTarget parts;
  auto split_query = [&](std::string_view path_and_query) {
    const auto mark = path_and_query.find('?');
    parts.path = path_and_query.substr(0, mark);
    if (mark != std::string_view::npos) {
      parts.raw_query = path_and_query.substr(mark + 1);
      parts.has_query_mark = true;
    }
  };
  if (target == "*") return parts;
  if (target.starts_with('/')) {
    split_query(target);
  } else if (const auto scheme_end = target.find("://");
             !is_connect && scheme_end != std::string_view::npos && scheme_end > 0) {
    const std::string_view rest = target.substr(scheme_end + 3);
    const auto path_start = rest.find_first_of("/?");
    parts.authority = rest.substr(0, path_start);
    if (path_start != std::string_view::npos) split_query(rest.substr(path_start));
  } else if (is_connect) {
    parts.authority = target;
  } else {
    return std::nullopt;
  }
  if (!url::unescape_path(parts.path)) return std::nullopt;
  return parts;
}

// Where a client's TCP socket and the in-memory stream of tests differ: only the socket has
// options to set and a sending side to shut down.
void prepare_stream(tcp::socket& socket) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  platform::enable_keepalive(static_cast<int>(socket.native_handle()), kKeepAliveSeconds,
                             kKeepAliveSeconds);
}

// Closing a socket with unread bytes from the client resets the connection, and the reset can
// overtake the reply still on its way: a proxy then loses the reply. So the sending side is
// shut first and what the client still sends is read and dropped until it closes its side, for
// a short while and a bounded number of bytes.
asio::awaitable<void> discard_until_closed(tcp::socket& socket) {
  // What is read here is thrown away, so every connection of the thread may share the space.
  thread_local std::array<char, kBodyChunkSize> discarded;
  for (std::size_t dropped = 0; dropped < kLingerBytes;) {
    auto [error, got] = co_await socket.async_read_some(asio::buffer(discarded), kAsTuple);
    if (error) break;
    dropped += got;
  }
}

asio::awaitable<void> close_stream(tcp::socket& socket, bool client_done) {
  using namespace asio::experimental::awaitable_operators;
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  if (!client_done) {
    asio::steady_timer limit(socket.get_executor(), kLingerTime);
    co_await (discard_until_closed(socket) || limit.async_wait(kAsTuple));
  }
  socket.close(ignored);
}

void prepare_stream(beast::test::stream&) {}

asio::awaitable<void> close_stream(beast::test::stream& stream, bool) {
  stream.close();
  co_return;
}

template <class Stream>
class Connection final : public BodySource {
 public:
  Connection(Stream stream, const Handler& handler)
      : stream_(std::move(stream)), handler_(handler), buffer_(kHeaderLimit + 4096) {}

  asio::awaitable<void> run();
  asio::awaitable<BodyResult> read_body(std::size_t limit) override;

 private:
  asio::awaitable<bool> serve_one_request();
  asio::awaitable<HeaderRead> read_header();
  asio::awaitable<beast::error_code> parse_more();
  asio::awaitable<beast::error_code> read_more();
  PutResult put_buffered();
  HeaderRead refusal_for(const beast::error_code& failure) const;
  asio::awaitable<bool> send(std::string_view bytes);
  asio::awaitable<void> refuse(unsigned status, std::string_view reason);
  asio::awaitable<bool> drain_body();
  std::optional<Refusal> check_header(const Parser::value_type& message) const;
  void give_back_large_buffers();

  Stream stream_;
  const Handler& handler_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  bool continue_expected_ = false;
  bool continue_sent_ = false;
  bool body_failed_ = false;
  bool client_done_ = false;  // the client closed its side, or the connection failed
  Response response_;
  std::string out_;
};

template <class Stream>
asio::awaitable<void> Connection<Stream>::run() {
  prepare_stream(stream_);
  try {
    for (;;) {
      if (buffer_.size() == 0) {
        // Most connections spend most of their life here, between requests: they wait
        // holding no reply and no parser, only the small buffer the next bytes go into.
        std::string().swap(out_);
        response_ = Response{};
        if (co_await read_more()) break;
      }
      if (!co_await serve_one_request()) break;
      give_back_large_buffers();
    }
  } catch (const std::exception&) {
    // A handler that throws loses its connection, never the process.
  }
  co_await close_stream(stream_, client_done_);
}

template <class Stream>
std::optional<Refusal> Connection<Stream>::check_header(const Parser::value_type& message) const {
  if (message.version() / 10 != 1) return Refusal{505, "unsupported protocol version"};
  const auto hosts = message.count(beast_http::field::host);
  if (hosts > 1) return Refusal{400, "too many Host headers"};
  if (hosts == 0 && message.version() >= 11) return Refusal{400, "missing required Host header"};
  if (hosts == 1 && !is_valid_host(message[beast_http::field::host])) {
    return Refusal{400, "malformed Host header"};
  }
  const auto codings = message.equal_range(beast_http::field::transfer_encoding);
  // HTTP/1.0 has no transfer codings: its framing cannot be trusted, whatever else it says.
  if (codings.first != codings.second && message.version() < 11) {
    return Refusal{400, "bad Transfer-Encoding"};
  }
  // Beast catches a length beside "chunked", or a coding after a length; this is the rest.
  if (codings.first != codings.second && message.count(beast_http::field::content_length) > 0) {
    return Refusal{400, "bad Transfer-Encoding"};
  }
  if (codings.first != codings.second) {
    const bool only_chunked = std::next(codings.first) == codings.second &&
                              beast::iequals(codings.first->value(), "chunked");
    if (!only_chunked) return Refusal{501, "unsupported transfer encoding"};
  }
  return std::nullopt;
}

template <class Stream>
asio::awaitable<bool> Connection<Stream>::serve_one_request() {
  parser_.emplace();
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  continue_expected_ = continue_sent_ = body_failed_ = false;

  const HeaderRead header = co_await read_header();
  if (!header.complete) {
    if (header.refusal) co_await refuse(header.refusal->status, header.refusal->reason);
    co_return false;
  }

  const auto& message = parser_->get();
  if (const auto refusal = check_header(message)) {
    co_await refuse(refusal->status, refusal->reason);
    co_return false;
  }
  const std::string_view method = message.method_string();
  const std::string_view target = message.target();
  const auto parts = split_target(target, method == "CONNECT");
  if (!parts) {
    co_await refuse(400, "malformed request URI");
    co_return false;
  }
  // HTTP/1.0 knows no expectations: the header means nothing there, and no 100 goes out.
  if (const auto expect = message.find(beast_http::field::expect);
      expect != message.end() && message.version() >= 11) {
    if (!beast::iequals(expect->value(), "100-continue")) {
      co_await refuse(417, "");
      co_return false;
    }
    continue_expected_ = !parser_->is_done();
  }

  const unsigned version = message.version();
  const bool head = method == "HEAD";
  bool keep_alive = message.keep_alive();
  response_.clear();
  if (method == "OPTIONS" && target == "*") {
    // Asks about the server as a whole; nothing behind it has an opinion.
    response_.set_header("Content-Length", "0");
  } else {
    std::string_view host = parts->authority;
    if (host.empty()) {
      const auto found = message.find(beast_http::field::host);
      if (found != message.end()) host = found->value();
    }
    Request request(message.base(), method, target, version, *parts, host, *this);
    co_await handler_(request, response_);
  }

  // A body nobody read: skip a small one, but never wait for one the client holds back.
  bool drain = false;
  if (!parser_->is_done()) {
    const auto remaining = parser_->content_length_remaining();
    // A body that failed to parse leaves the stream at no known request boundary.
    if (body_failed_ || (continue_expected_ && !continue_sent_) ||
        (remaining && *remaining > kDrainLimit)) {
      keep_alive = false;
    } else {
      drain = true;
    }
  }

  out_.clear();
  keep_alive = write_reply(response_, {version, head, keep_alive}, out_) && keep_alive;
  if (!co_await send(out_)) co_return false;
  if (!keep_alive) co_return false;
  if (drain && !co_await drain_body()) co_return false;
  co_return true;
}

template <class Stream>
asio::awaitable<BodyResult> Connection<Stream>::read_body(std::size_t limit) {
  BodyResult result;
  if (parser_->is_done()) co_return result;
  if (continue_expected_ && !continue_sent_) {
    continue_sent_ = true;
    if (!co_await send("HTTP/1.1 100 Continue\r\n\r\n")) {
      result.failed = true;
      co_return result;
    }
  }
  auto chunk = std::make_unique<std::array<char, kBodyChunkSize>>();
  while (!parser_->is_done()) {
    auto& body = parser_->get().body();
    body.data = chunk->data();
    body.size = chunk->size();
    const beast::error_code error = co_await parse_more();
    if (error && error != beast_http::error::need_buffer) {
      result.failed = true;
      body_failed_ = true;
      break;
    }
    const std::size_t got = chunk->size() - body.size;
    if (result.body.size() + got > limit) {
      result.too_large = true;
      result.body.clear();
      result.body.shrink_to_fit();
      break;
    }
    result.body.append(chunk->data(), got);
  }
  co_return result;
}

template <class Stream>
asio::awaitable<bool> Connection<Stream>::drain_body() {
  auto chunk = std::make_unique<std::array<char, kBodyChunkSize>>();
  std::size_t drained = 0;
  while (!parser_->is_done()) {
    auto& body = parser_->get().body();
    body.data = chunk->data();
    body.size = chunk->size();
    const beast::error_code error = co_await parse_more();
    if (error && error != beast_http::error::need_buffer) co_return false;
    drained += chunk->size() - body.size;
    if (drained > kDrainLimit) co_return false;
  }
  co_return true;
}

template <class Stream>
asio::awaitable<HeaderRead> Connection<Stream>::read_header() {
  LineEndCheck line_ends;
  std::size_t checked = 0;  // buffered bytes already given to line_ends
  for (;;) {
    const std::string_view buffered(static_cast<const char*>(buffer_.data().data()),
                                    buffer_.size());
    if (!line_ends.accept(buffered.substr(checked))) {
      co_return HeaderRead{
          false, Refusal{400, line_ends.in_request_line() ? "malformed request line"
                                                          : "malformed MIME header line"}};
    }
    checked = buffered.size();
    if (line_ends.header_ended()) {
      // Beast counts the request line and the header lines apart against its limit, hence
      // the check of the total.
      parser_->header_limit(static_cast<std::uint32_t>(kHeaderLimit));
      const PutResult put = put_buffered();
      if (parser_->is_header_done()) {
        if (put.used > kHeaderLimit) co_return refusal_for(beast_http::error::header_limit);
        co_return HeaderRead{true, std::nullopt};
      }
      // The whole header is in, yet Beast may still want more: it reads the version as eight
      // bytes and waits for them when a shorter one ends the request line.
      if (put.error == beast_http::error::need_more) {
        co_return refusal_for(beast_http::error::bad_version);
      }
      co_return refusal_for(put.error);
    }
    // Everything buffered belongs to the unfinished header.
    if (buffer_.size() >= kHeaderLimit) co_return refusal_for(beast_http::error::header_limit);
    if (const beast::error_code error = co_await read_more()) co_return refusal_for(error);
  }
}

template <class Stream>
HeaderRead Connection<Stream>::refusal_for(const beast::error_code& failure) const {
  if (is_hang_up(failure)) return {};
  const std::string_view unparsed(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  return HeaderRead{false, refusal_for_parse_error(failure, unparsed)};
}

// Like Beast's async_read_some: parses what is buffered, reading more while the parser needs
// it. The parser runs here, inside the coroutine, so that what it throws ends the request
// instead of escaping through the I/O thread and ending the process.
template <class Stream>
asio::awaitable<beast::error_code> Connection<Stream>::parse_more() {
  for (;;) {
    if (buffer_.size() > 0) {
      const PutResult put = put_buffered();
      if (put.error != beast_http::error::need_more) co_return put.error;
    }
    if (const beast::error_code error = co_await read_more()) co_return error;
  }
}

template <class Stream>
PutResult Connection<Stream>::put_buffered() {
  PutResult result;
  try {
    result.used = parser_->put(buffer_.data(), result.error);
  } catch (const std::length_error&) {
    // Beast keeps a header line, trailers included, only up to 64 KiB and throws beyond.
    result.error = beast_http::error::header_limit;
  }
  buffer_.consume(result.used);
  return result;
}

template <class Stream>
asio::awaitable<beast::error_code> Connection<Stream>::read_more() {
  const std::size_t size = beast::read_size(buffer_, kReadSize);
  if (size == 0) co_return beast_http::error::buffer_overflow;
  auto [error, got] = co_await stream_.async_read_some(buffer_.prepare(size), kAsTuple);
  buffer_.commit(got);
  client_done_ = client_done_ || error;
  if (error == asio::error::eof) {
    co_return parser_ && parser_->got_some() ? beast_http::error::partial_message
                                             : beast_http::error::end_of_stream;
  }
  co_return error;
}

template <class Stream>
asio::awaitable<bool> Connection<Stream>::send(std::string_view bytes) {
  auto [error, ignored] = co_await asio::async_write(stream_, asio::buffer(bytes), kAsTuple);
  client_done_ = client_done_ || error;
  co_return !error;
}

template <class Stream>
asio::awaitable<void> Connection<Stream>::refuse(unsigned status, std::string_view reason) {
  out_.clear();
  write_refusal(status, reason, out_);
  co_await send(out_);
}

template <class Stream>
void Connection<Stream>::give_back_large_buffers() {
  if (buffer_.size() == 0 || buffer_.capacity() > kKeptBufferSize) buffer_.shrink_to_fit();
  if (out_.capacity() > kKeptBufferSize) std::string().swap(out_);
  if (response_.body.capacity() > kKeptBufferSize) std::string().swap(response_.body);
  parser_.reset();
}

}  // namespace

template <class Stream>
asio::awaitable<void> serve_connection(Stream stream, const Handler& handler) {
  Connection<Stream> connection(std::move(stream), handler);
  co_await connection.run();
}

template asio::awaitable<void> serve_connection(tcp::socket, const Handler&);
template asio::awaitable<void> serve_connection(beast::test::stream, const Handler&);

}  // namespace greeter::http

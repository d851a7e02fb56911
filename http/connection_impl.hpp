#pragma once
// The connection loop, for any stream that reads and writes bytes. Included by connection.cpp for
// TCP sockets and by tests for their in-memory stream: each says through StreamControl how its
// stream is prepared, written to, waited on, moved to another thread and closed.
#include "http/connection.hpp"
#include "http/memory_budget.hpp"
#include "http/reply_writer.hpp"
#include "http/request_buffer.hpp"
#include "http/request_checks.hpp"
#include "http/request_parser.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace greeter::http {

// How a kind of stream is set up, written to, waited on, moved and closed:
//   static void prepare(Stream&);
//   // What the stream takes at once, without waiting; `error` is set only for a failure.
//   static std::size_t write_now(Stream&, std::string_view, boost::system::error_code& error);
//   // Ends when the client has hung up.
//   static boost::asio::awaitable<void> wait_until_gone(Stream&);
//   // Closes, first reading what the client still sends for a while when `linger`.
//   static boost::asio::awaitable<void> close(Stream&, bool linger);
//   // The stream on another executor, taking the connection along; nothing when it stays.
//   static std::optional<Stream> move_to(Stream&, const boost::asio::any_io_executor&);
template <class Stream>
struct StreamControl;

namespace connection_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beast_http = boost::beast::http;

inline constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// Request line and headers together: 1 MiB for the header fields, more than any browser sends,
// plus 4 KiB for the request line. One limit for both, so a client gains nothing by moving bytes
// from one to the other, and it bounds what a client that never signs in can make us hold.
inline constexpr std::size_t kHeaderLimit = 1024 * 1024 + 4096;
// Kept free after a header for the body's framing: chunk lines and trailers must fit in it.
inline constexpr std::size_t kBodyRoom = 8 * 1024;
// What a busy connection holds besides its buffers, from its first request's bytes until it is
// parked or closed (a lingering close included): its coroutine frames, parser and bookkeeping,
// generously. Its share of the budget, so that many busy connections cannot hold it unseen.
inline constexpr std::size_t kConnectionStateCharge = 4 * 1024;
// What the server reads of a body no handler wanted, to keep the connection usable.
inline constexpr std::size_t kDrainLimit = 256 * 1024;
// A body string grows by what arrived and this share of what it holds, at most kMostHeadroom:
// never far beyond the body, yet not copied over and over.
inline constexpr std::size_t kHeadroomShare = 4;
inline constexpr std::size_t kMostHeadroom = 1024 * 1024;
// What a thread keeps of a connection's containers for its later requests: a few, none larger
// than this, so that a warm request allocates nothing for its fields, reply lines and output.
inline constexpr std::size_t kKeptSpareBytes = 4096;
inline constexpr std::size_t kMostSpares = 32;

// Containers of one kind (an empty string or vector with room) kept per thread between requests.
template <class Container>
std::vector<Container>& spares() {
  thread_local std::vector<Container> kept;
  return kept;
}

// Whether the container has room of its own on the heap (a string's inline room does not count).
template <class Container>
bool has_room(const Container& container) {
  return container.capacity() > Container().capacity();
}

// Gives `container` the room of a spare, if it has none and the thread has a spare.
template <class Container>
void take_spare(Container& container) {
  auto& kept = spares<Container>();
  if (has_room(container) || kept.empty()) return;
  container = std::move(kept.back());
  kept.pop_back();
}

// Keeps the room of `container` for a later request if it is small and the thread has few;
// `container` is left empty, without room.
template <class Container>
void give_back_spare(Container& container) {
  auto& kept = spares<Container>();
  if (has_room(container) &&
      container.capacity() * sizeof(typename Container::value_type) <= kKeptSpareBytes &&
      kept.size() < kMostSpares) {
    container.clear();
    kept.push_back(std::move(container));
  }
  Container().swap(container);
}

// A reply's lines go back with their strings, so that a warm reply's lines allocate nothing
// either; each string kept is small (Response::clear trims the large ones).
inline void take_spare_lines(Response& response) {
  auto& kept = spares<std::vector<HeaderLine>>();
  if (response.has_line_room() || kept.empty()) return;
  response.give_line_room(std::move(kept.back()));
  kept.pop_back();
}

inline void give_back_spare_lines(Response& response) {
  auto room = response.take_line_room();
  auto& kept = spares<std::vector<HeaderLine>>();
  if (room.capacity() > 0 && room.capacity() * sizeof(HeaderLine) <= kKeptSpareBytes &&
      kept.size() < kMostSpares) {
    kept.push_back(std::move(room));
  }
}

// Either a parsed header, or what to answer instead (nothing when the client hung up).
struct HeaderRead {
  bool complete = false;
  std::optional<Refusal> refusal;
};

// Whether the connection carries another request after this one, and whether the rest of an
// unread body must be read past first.
struct Ending {
  bool keep_alive = false;
  bool drain = false;
};

template <class Stream>
class Connection final : public BodySource, public BodyTarget {
 public:
  // `arrived`: the request's first bytes, read while the connection was parked.
  Connection(Stream& stream, std::string_view arrived, const Handler& handler, MemoryBudget& budget)
      : stream_(stream),
        arrived_(arrived),
        handler_(handler),
        budget_(budget),
        state_share_(budget, kConnectionStateCharge),
        buffer_(budget) {}
  ~Connection() { end_request(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves the requests whose bytes are there. True: the connection is open and waits for its
  // next request, holding no memory of its own; false: it has been closed.
  asio::awaitable<bool> serve_while_busy();
  asio::awaitable<BodyResult> read_body(std::size_t limit) override;
  asio::awaitable<void> wait_until_client_gone() override {
    return StreamControl<Stream>::wait_until_gone(stream_);
  }

 private:
  // The steps of one request, in order.
  asio::awaitable<bool> serve_one_request();
  bool begin_request();
  asio::awaitable<HeaderRead> read_header();
  std::optional<Refusal> check_request(RequestTarget& parts);
  asio::awaitable<void> dispatch(const RequestTarget& parts);
  Ending decide_ending() const;
  asio::awaitable<bool> write_reply(bool keep_alive);
  asio::awaitable<bool> drain_body();
  void end_request();

  // Between requests.
  void give_back_idle_memory();

  std::size_t take_body(std::string_view bytes, beast::error_code& error) override;
  bool grow_body(std::string& body, std::size_t arrived);
  HeaderRead refusal_for(const beast::error_code& failure) const;
  asio::awaitable<beast::error_code> parse_more();
  asio::awaitable<beast::error_code> read_more();
  asio::awaitable<bool> send(std::string_view bytes);
  asio::awaitable<bool> refuse(std::optional<Refusal> refusal);

  Stream& stream_;
  std::string_view arrived_;  // until the first request's buffer takes them
  const Handler& handler_;
  MemoryBudget& budget_;
  BudgetShare state_share_;  // none when the budget had no room: the connection is then refused
  RequestBuffer buffer_;
  std::vector<HeaderField> fields_;
  std::optional<RequestParser> parser_;
  std::string decoded_path_;  // the request's path decoded, when it holds escapes
  // Where take_body puts the body: the string read_body fills, or nowhere while draining.
  std::string* body_out_ = nullptr;
  std::size_t body_limit_ = 0;
  std::size_t body_charged_ = 0;  // taken from the budget for body strings of this request
  std::size_t drained_ = 0;
  bool body_too_large_ = false;
  bool over_budget_ = false;
  bool continue_expected_ = false;
  bool continue_sent_ = false;
  bool body_failed_ = false;
  bool client_done_ = false;  // the client closed its side, or the connection failed
  Response response_;
  std::string out_;
};

template <class Stream>
asio::awaitable<bool> Connection<Stream>::serve_while_busy() {
  bool open = true;
  try {
    do {
      open = co_await serve_one_request();
    } while (open && !buffer_.empty());
  } catch (const std::exception&) {
    // A handler that throws loses its connection, never the process.
    open = false;
  }
  // Closing may take a while: what the connection held counts against the budget no more.
  end_request();
  give_back_idle_memory();
  if (open) co_return true;
  // Lingering keeps the connection's state for up to a second: only with its share of the budget;
  // without it, the connection is closed at once.
  const bool linger = !client_done_ && state_share_.held();
  co_await StreamControl<Stream>::close(stream_, linger);
  co_return false;
}

template <class Stream>
asio::awaitable<bool> Connection<Stream>::serve_one_request() {
  if (!begin_request()) co_return co_await refuse(Refusal{431, ""});
  const HeaderRead header = co_await read_header();
  if (!header.complete) co_return co_await refuse(header.refusal);
  RequestTarget parts;
  if (const auto refusal = check_request(parts)) co_return co_await refuse(refusal);
  co_await dispatch(parts);
  const Ending ending = decide_ending();
  if (!co_await write_reply(ending.keep_alive)) co_return false;
  if (ending.drain && !co_await drain_body()) co_return false;
  end_request();
  co_return true;
}

// False when the memory budget has no room for the connection's state or the request's buffer.
template <class Stream>
bool Connection<Stream>::begin_request() {
  if (!state_share_.held() || (!buffer_.held() && !buffer_.take())) return false;
  if (!arrived_.empty()) {
    const asio::mutable_buffer space = buffer_.free_space();
    buffer_.commit(asio::buffer_copy(space, asio::buffer(arrived_.data(), arrived_.size())));
    arrived_ = {};
  }
  take_spare(fields_);
  parser_.emplace(fields_, *this);
  continue_expected_ = continue_sent_ = body_failed_ = body_too_large_ = false;
  drained_ = 0;
  return true;
}

template <class Stream>
asio::awaitable<HeaderRead> Connection<Stream>::read_header() {
  LineEndCheck line_ends;
  std::size_t checked = 0;  // buffered bytes already given to line_ends
  for (;;) {
    const std::string_view buffered = buffer_.unread();
    if (!line_ends.accept(buffered.substr(checked))) {
      co_return HeaderRead{
          false, Refusal{400, line_ends.in_request_line() ? "malformed request line"
                                                          : "malformed MIME header line"}};
    }
    checked = buffered.size();
    if (line_ends.header_ended()) {
      const std::size_t size = line_ends.header_size();
      if (size > kHeaderLimit) co_return refusal_for(beast_http::error::header_limit);
      // The header stays where it is from now on: the body's room must be there before.
      if (buffer_.capacity() < size + kBodyRoom && !buffer_.grow_to(size + kBodyRoom)) {
        co_return refusal_for(beast_http::error::header_limit);
      }
      beast::error_code error;
      const std::size_t used = parser_->put_header(buffer_.unread(), error);
      if (parser_->is_header_done()) {
        buffer_.keep_header(used);
        co_return HeaderRead{true, std::nullopt};
      }
      // The whole header is in, yet Beast may still want more: it reads the version as eight
      // bytes and waits for them when a shorter one ends the request line.
      if (error == beast_http::error::need_more) {
        co_return refusal_for(beast_http::error::bad_version);
      }
      co_return refusal_for(error);
    }
    // Everything buffered belongs to the unfinished header.
    if (buffered.size() >= kHeaderLimit) co_return refusal_for(beast_http::error::header_limit);
    if (buffered.size() == buffer_.capacity()) {
      const std::size_t grown = std::min(2 * buffer_.capacity(), kHeaderLimit + kBodyRoom);
      // Over the memory budget, a header gets the answer of one over the size limit.
      if (!buffer_.grow_to(grown)) co_return refusal_for(beast_http::error::header_limit);
    }
    if (const beast::error_code error = co_await read_more()) co_return refusal_for(error);
  }
}

template <class Stream>
std::optional<Refusal> Connection<Stream>::check_request(RequestTarget& parts) {
  if (const auto refusal = check_header(*parser_)) return refusal;
  const auto split = split_target(parser_->target(), parser_->method() == "CONNECT", decoded_path_);
  if (!split) return Refusal{400, "malformed request URI"};
  parts = *split;
  switch (expectation_of(*parser_)) {
    case Expectation::unmet: return Refusal{417, ""};
    case Expectation::continue_first: continue_expected_ = !parser_->is_done(); break;
    case Expectation::none: break;
  }
  return std::nullopt;
}

template <class Stream>
asio::awaitable<void> Connection<Stream>::dispatch(const RequestTarget& parts) {
  response_.clear();
  take_spare_lines(response_);
  take_spare(response_.body);
  if (parser_->method() == "OPTIONS" && parser_->target() == "*") {
    // Asks about the server as a whole; nothing behind it has an opinion.
    response_.set_header("Content-Length", "0");
    co_return;
  }
  const Headers headers = parser_->headers();
  std::string_view host = parts.authority;
  if (host.empty()) host = headers.find("Host").value_or(std::string_view());
  Request request(headers, parser_->method(), parser_->target(), parser_->version(), parts, host,
                  *this);
  co_await handler_(request, response_);
}

template <class Stream>
Ending Connection<Stream>::decide_ending() const {
  Ending ending{parser_->keep_alive() && !over_budget_, false};
  if (parser_->is_done()) return ending;
  // A body nobody read: skip a small one, but never wait for one the client holds back.
  const auto remaining = parser_->content_length_remaining();
  // A body that failed to parse leaves the stream at no known request boundary.
  if (body_failed_ || (continue_expected_ && !continue_sent_) ||
      (remaining && *remaining > kDrainLimit)) {
    ending.keep_alive = false;
  } else {
    ending.drain = ending.keep_alive;
  }
  return ending;
}

template <class Stream>
asio::awaitable<bool> Connection<Stream>::write_reply(bool keep_alive) {
  out_.clear();
  take_spare(out_);
  const bool head = parser_->method() == "HEAD";
  keep_alive =
      http::write_reply(response_, {parser_->version(), head, keep_alive}, out_) && keep_alive;
  co_return co_await send(out_) && keep_alive;
}

template <class Stream>
asio::awaitable<bool> Connection<Stream>::drain_body() {
  while (!parser_->is_done()) {
    const beast::error_code error = co_await parse_more();
    if (error || drained_ > kDrainLimit) co_return false;
  }
  co_return true;
}

template <class Stream>
void Connection<Stream>::end_request() {
  body_out_ = nullptr;
  budget_.give_back(body_charged_);
  body_charged_ = 0;
  over_budget_ = false;
  parser_.reset();
  if (buffer_.held()) buffer_.next_request();
}

template <class Stream>
void Connection<Stream>::give_back_idle_memory() {
  if (buffer_.held()) buffer_.give_back();
  give_back_spare(out_);
  give_back_spare_lines(response_);
  give_back_spare(response_.body);
  std::string().swap(decoded_path_);
  response_ = Response{};
  give_back_spare(fields_);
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
  body_out_ = &result.body;
  body_limit_ = limit;
  while (!parser_->is_done() && !body_too_large_) {
    const beast::error_code error = co_await parse_more();
    if (error && !body_too_large_) {
      result.failed = true;
      body_failed_ = true;
      break;
    }
  }
  body_out_ = nullptr;
  if (body_too_large_) {
    result.too_large = true;
    std::string().swap(result.body);
  }
  co_return result;
}

template <class Stream>
std::size_t Connection<Stream>::take_body(std::string_view bytes, beast::error_code& error) {
  if (body_out_ == nullptr) {
    drained_ += bytes.size();
    return bytes.size();
  }
  if (bytes.size() > body_limit_ - body_out_->size() || !grow_body(*body_out_, bytes.size())) {
    body_too_large_ = true;
    error = beast_http::error::need_buffer;
    return 0;
  }
  body_out_->append(bytes);
  return bytes.size();
}

// False when the memory budget has no room; the connection then closes after its reply.
template <class Stream>
bool Connection<Stream>::grow_body(std::string& body, std::size_t arrived) {
  const std::size_t needed = body.size() + arrived;
  if (needed <= body.capacity()) return true;
  std::size_t capacity = needed + std::min(body.size() / kHeadroomShare, kMostHeadroom);
  capacity = std::min(capacity, body_limit_);
  // No more than the rest of a body of known length.
  if (const auto remaining = parser_->content_length_remaining()) {
    capacity = std::min<std::uint64_t>(capacity, body.size() + *remaining);
  }
  capacity = whole_page_capacity(std::max(capacity, needed));
  if (!budget_.take(capacity - body.capacity())) {
    over_budget_ = true;
    return false;
  }
  body_charged_ += capacity - body.capacity();
  // Reserved on a fresh string: growing a string's reserve may double it instead.
  std::string grown;
  grown.reserve(capacity);
  grown.append(body);
  body.swap(grown);
  return true;
}

template <class Stream>
HeaderRead Connection<Stream>::refusal_for(const beast::error_code& failure) const {
  if (is_hang_up(failure)) return {};
  return HeaderRead{false, refusal_for_parse_error(failure, buffer_.unread())};
}

// Like Beast's async_read_some: parses what is buffered, reading more while the parser needs it.
// The parser runs here, inside the coroutine, so that what it throws ends the request instead of
// escaping through the I/O thread and ending the process.
template <class Stream>
asio::awaitable<beast::error_code> Connection<Stream>::parse_more() {
  for (;;) {
    if (!buffer_.empty()) {
      beast::error_code error;
      const std::string_view unread = buffer_.unread();
      buffer_.consume(parser_->put(asio::buffer(unread.data(), unread.size()), error));
      if (error != beast_http::error::need_more) co_return error;
    }
    // Framing that does not fit in the room left after the header.
    if (buffer_.free_space().size() == 0) co_return beast_http::error::buffer_overflow;
    if (const beast::error_code error = co_await read_more()) co_return error;
  }
}

template <class Stream>
asio::awaitable<beast::error_code> Connection<Stream>::read_more() {
  const asio::mutable_buffer space = buffer_.free_space();
  auto [error, got] = co_await stream_.async_read_some(space, kAsTuple);
  buffer_.commit(got);
  client_done_ = client_done_ || error;
  if (error == asio::error::eof) {
    co_return parser_ && parser_->got_some() ? beast_http::error::partial_message
                                             : beast_http::error::end_of_stream;
  }
  co_return error;
}

// A reply nearly always fits in the socket's send buffer, so it is written at once: the request
// then ends without waiting for a completion, and its coroutine frames are given back before the
// next connection's request takes them. Only what did not fit is written asynchronously.
template <class Stream>
asio::awaitable<bool> Connection<Stream>::send(std::string_view bytes) {
  boost::system::error_code failure;
  const std::size_t sent = StreamControl<Stream>::write_now(stream_, bytes, failure);
  if (!failure && sent < bytes.size()) {
    const std::string_view rest = bytes.substr(sent);
    auto [error, ignored] =
        co_await asio::async_write(stream_, asio::buffer(rest.data(), rest.size()), kAsTuple);
    failure = error;
  }
  client_done_ = client_done_ || failure;
  co_return !failure;
}

// Sends the refusal, if any; always false, as the connection closes after it.
template <class Stream>
asio::awaitable<bool> Connection<Stream>::refuse(std::optional<Refusal> refusal) {
  if (refusal) {
    out_.clear();
    write_refusal(refusal->status, refusal->reason, out_);
    co_await send(out_);
  }
  co_return false;
}

// What a parked connection reads into: enough for the whole of a small request (a health
// check, an API call, a greeting with its cookie), so that it arrives in one read. Waiting
// with a read rather than a bare readiness wait spares the system call that re-arms the wait
// on every request; a larger request takes a second read, as before.
inline constexpr std::size_t kParkedReadSize = 256;

// A connection's stream, on the heap while the connection stays on one thread, so that it stays
// where its pending read expects it however often the connection is parked.
template <class Stream>
struct HeldStream {
  HeldStream(Stream s, std::size_t on) : stream(std::move(s)), thread(on) {}
  Stream stream;
  std::size_t thread;  // the I/O thread whose executor the stream has
  LoadMark load_mark;
  std::array<char, kParkedReadSize> arrived;
};

template <class Stream>
using HeldStreamPtr = std::unique_ptr<HeldStream<Stream>>;

template <class Stream>
void park(HeldStreamPtr<Stream> held, const ConnectionShared& shared);

template <class Stream>
asio::awaitable<void> serve_while_busy(HeldStreamPtr<Stream> held, std::size_t arrived,
                                       const ConnectionShared& shared) {
  Connection<Stream> connection(held->stream, std::string_view(held->arrived.data(), arrived),
                                shared.handler, shared.budget);
  if (co_await connection.serve_while_busy()) park(std::move(held), shared);
}

template <class Stream>
asio::awaitable<void> close_stream(HeldStreamPtr<Stream> held) {
  co_await StreamControl<Stream>::close(held->stream, false);
}

// Hands a connection whose request has just arrived to thread `to`, with the bytes it read;
// where it cannot go, it stays.
template <class Stream>
HeldStreamPtr<Stream> move_to_thread(HeldStreamPtr<Stream> held, std::size_t arrived,
                                     std::size_t to, const ConnectionShared& shared) {
  std::optional<Stream> moved = StreamControl<Stream>::move_to(held->stream, shared.executors[to]);
  if (!moved) return held;
  auto there = std::make_unique<HeldStream<Stream>>(std::move(*moved), to);
  std::copy_n(held->arrived.begin(), arrived, there->arrived.begin());
  return there;
}

// Most connections spend most of their life between requests. There they are parked: no
// coroutine, no request buffer, only the stream, a few hundred bytes for the next request's
// start and one read, so that an idle connection costs under a kilobyte. Its coroutine starts
// again once the next request's bytes are there, on the thread the loads choose.
template <class Stream>
void park(HeldStreamPtr<Stream> held, const ConnectionShared& shared) {
  HeldStream<Stream>& waiting = *held;
  waiting.stream.async_read_some(
      asio::buffer(waiting.arrived),
      [held = std::move(held), &shared](const beast::error_code& error, std::size_t got) mutable {
        if (error || got == 0) {
          const auto executor = held->stream.get_executor();
          asio::co_spawn(executor, close_stream(std::move(held)), asio::detached);
          return;
        }
        const std::size_t to = shared.loads.thread_for_arrival(held->thread, held->load_mark);
        if (to != held->thread) held = move_to_thread(std::move(held), got, to, shared);
        const auto executor = held->stream.get_executor();
        asio::co_spawn(executor, serve_while_busy(std::move(held), got, shared), asio::detached);
      });
}

}  // namespace connection_detail

template <class Stream>
void serve_connection(Stream stream, const ConnectionShared& shared, std::size_t thread) {
  StreamControl<Stream>::prepare(stream);
  connection_detail::park(
      std::make_unique<connection_detail::HeldStream<Stream>>(std::move(stream), thread), shared);
}

}  // namespace greeter::http

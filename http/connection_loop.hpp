#pragma once
// The connection loop, for any stream that reads and writes bytes: read, check, dispatch, write,
// then keep the connection or close it. Included by connection.cpp for TCP sockets and by tests
// for their in-memory stream; each says through StreamControl how its stream is prepared,
// written to and closed. What a request holds and how its bytes are judged is in exchange.hpp.
#include "http/connection.hpp"
#include "http/exchange.hpp"
#include "http/wait_forever.hpp"
#include "platform/thread_own.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/intrusive/list.hpp>

#include <array>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace greeter::http {

// How a kind of stream is set up, written to and closed:
//   static void prepare(Stream&);
//   // What the stream takes at once, without waiting; `error` is set only for a failure.
//   static std::size_t write_now(Stream&, std::string_view, boost::system::error_code& error);
//   // Whether reading while a request is worked on tells when the client has gone.
//   static constexpr bool kWatchesClient;
//   // The peer's IP address as text; empty when it has none or it cannot be had.
//   static std::string peer_address(Stream&);
//   // Closes, first reading what the client still sends for a while when `linger`.
//   static boost::asio::awaitable<void> close(Stream&, bool linger);
template <class Stream>
struct StreamControl;

namespace connection_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;

inline constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// What an idle connection reads into: enough for the whole of a small request (a health check,
// an API call, a greeting with its cookie), so that it arrives in one read, and small enough
// that ten thousand idle connections hold little. A larger request takes a second read.
inline constexpr std::size_t kIdleReadSize = 256;
// Requests a pipelining client gets served in a row before the thread's other connections get a
// go: one client's burst never holds up another's request for more than a few microseconds.
inline constexpr unsigned kRequestsBeforeYield = 16;

// Connections of this thread in a busy spell: a stop waits for them. A plain count, as each
// connection stays on its thread.
inline thread_local std::size_t busy_here = 0;

// What the connection knows of its client.
enum class Peer {
  there,
  closed,  // it ended its side or the connection failed: nothing more comes from it
  gone,    // it closed while its request was worked on: it is not answered
};

// A connection while it has requests to serve. It lives for one busy spell: an idle connection
// holds none of it.
template <class Stream>
class Connection final : public BodySource {
 public:
  Connection(Stream& stream, const ConnectionShared& shared)
      : stream_(stream), shared_(shared), exchange_(shared.budget) {
    ++busy_here;
  }
  ~Connection() { --busy_here; }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves the requests whose bytes are there, the first starting with `arrived`. True: the
  // connection is open and idle; false: it has been closed.
  asio::awaitable<bool> serve(std::string_view arrived);

  asio::awaitable<BodyResult> read_body(std::size_t limit) override;
  asio::awaitable<void> wait_until_client_gone() override;
  std::string_view client_address() override {
    if (!client_address_) client_address_ = StreamControl<Stream>::peer_address(stream_);
    return *client_address_;
  }

 private:
  // The steps of one request, in order.
  asio::awaitable<bool> serve_one(std::string_view arrived);
  asio::awaitable<HeaderProgress> read_header();
  asio::awaitable<void> dispatch();
  asio::awaitable<bool> write_reply(bool keep_alive);
  asio::awaitable<bool> drain_body();

  asio::awaitable<beast::error_code> parse_more();
  asio::awaitable<beast::error_code> read_more();
  // Charges `budget`, when given, for what must wait for the client.
  asio::awaitable<bool> send(std::string_view bytes, MemoryBudget* budget = nullptr);
  asio::awaitable<bool> refuse(std::optional<Refusal> refusal);

  Stream& stream_;
  const ConnectionShared& shared_;
  Exchange exchange_;
  Peer peer_ = Peer::there;
  std::optional<std::string> client_address_;  // once asked for
};

template <class Stream>
asio::awaitable<bool> Connection<Stream>::serve(std::string_view arrived) {
  bool open = true;
  try {
    unsigned in_a_row = 0;
    do {
      open = co_await serve_one(arrived);
      arrived = {};
      if (open && exchange_.has_buffered() && ++in_a_row % kRequestsBeforeYield == 0) {
        co_await asio::post(stream_.get_executor(), asio::use_awaitable);
      }
    } while (open && exchange_.has_buffered());
  } catch (const std::exception&) {
    // A handler that throws loses its connection, never the process.
    open = false;
  }
  // Closing may take a while: what the request held counts against the budget no more.
  exchange_.end();
  exchange_.give_back_idle_memory();
  if (open) co_return true;
  // Lingering keeps the connection's state for up to a second: only with its share of the budget.
  const bool linger = peer_ == Peer::there && exchange_.has_state_share();
  co_await StreamControl<Stream>::close(stream_, linger);
  co_return false;
}

template <class Stream>
asio::awaitable<bool> Connection<Stream>::serve_one(std::string_view arrived) {
  if (!exchange_.begin(arrived)) co_return co_await refuse(Refusal{431, ""});
  const HeaderProgress header = co_await read_header();
  if (header.state != HeaderProgress::State::complete) co_return co_await refuse(header.refusal);
  if (const auto refusal = exchange_.check()) co_return co_await refuse(refusal);
  co_await dispatch();
  if (peer_ == Peer::gone) co_return false;
  Ending ending = exchange_.decide_ending();
  // A stop has begun: this reply says "Connection: close" and is the connection's last.
  if (shared_.stopping.load(std::memory_order_relaxed)) ending = Ending{};
  if (!co_await write_reply(ending.keep_alive)) co_return false;
  if (ending.drain && !co_await drain_body()) co_return false;
  exchange_.end();
  co_return true;
}

template <class Stream>
asio::awaitable<HeaderProgress> Connection<Stream>::read_header() {
  for (;;) {
    const HeaderProgress progress = exchange_.examine_header();
    if (progress.state != HeaderProgress::State::incomplete) co_return progress;
    if (const beast::error_code error = co_await read_more()) {
      co_return exchange_.header_failed(error);
    }
  }
}

template <class Stream>
asio::awaitable<void> Connection<Stream>::dispatch() {
  if (exchange_.answered_by_server()) co_return;
  Request request = exchange_.request(*this);
  co_await shared_.handler(request, exchange_.response());
}

template <class Stream>
asio::awaitable<bool> Connection<Stream>::write_reply(bool keep_alive) {
  const std::string_view bytes = exchange_.render_reply(keep_alive);
  co_return co_await send(bytes, &shared_.budget) && keep_alive;
}

template <class Stream>
asio::awaitable<bool> Connection<Stream>::drain_body() {
  while (!exchange_.body_done()) {
    const beast::error_code error = co_await parse_more();
    if (error || exchange_.drained_too_much()) co_return false;
  }
  co_return true;
}

template <class Stream>
asio::awaitable<BodyResult> Connection<Stream>::read_body(std::size_t limit) {
  BodyResult result;
  if (exchange_.body_done()) co_return result;
  if (exchange_.continue_state() == ContinueState::expected) {
    exchange_.continue_sent();
    if (!co_await send("HTTP/1.1 100 Continue\r\n\r\n")) {
      result.failed = true;
      co_return result;
    }
  }
  exchange_.start_body(result.body, limit);
  while (!exchange_.body_done() && !exchange_.body_refused()) {
    const beast::error_code error = co_await parse_more();
    if (error && !exchange_.body_refused()) {
      result.failed = true;
      break;
    }
  }
  exchange_.stop_body(result.failed);
  if (exchange_.body_refused()) {
    result.too_large = true;
    std::string().swap(result.body);
  }
  co_return result;
}

// Reads ahead while the handler waits, into the request's buffer (what it takes already counts
// against the budget): bytes of a next request show the client is there, and its end of stream
// that it has gone. A client may shut only its sending side and still read, but that cannot be
// told from one that left; both are taken as gone, as a proxy in front takes them.
template <class Stream>
asio::awaitable<void> Connection<Stream>::wait_until_client_gone() {
  if constexpr (!StreamControl<Stream>::kWatchesClient) {
    co_await wait_forever();
    co_return;
  }
  while (peer_ == Peer::there) {
    const asio::mutable_buffer space = exchange_.read_space();
    // A client that has filled the buffer is there; it is not read further before its turn.
    if (space.size() == 0) {
      co_await wait_forever();
      co_return;
    }
    auto [error, got] = co_await stream_.async_read_some(space, kAsTuple);
    exchange_.commit(got);
    if (error == asio::error::operation_aborted) co_return;  // the watch was called off
    if (error) peer_ = Peer::gone;
  }
}

// Like Beast's async_read_some: parses what is buffered, reading more while the parser needs it.
// The parser runs here, inside the coroutine, so that what it throws ends the request instead of
// escaping through the I/O thread and ending the process.
template <class Stream>
asio::awaitable<beast::error_code> Connection<Stream>::parse_more() {
  for (;;) {
    const beast::error_code error = exchange_.parse_buffered();
    if (error != beast::http::error::need_more) co_return error;
    // Framing that does not fit in the room left after the header.
    if (exchange_.read_space().size() == 0) co_return beast::http::error::buffer_overflow;
    if (const beast::error_code failure = co_await read_more()) co_return failure;
  }
}

template <class Stream>
asio::awaitable<beast::error_code> Connection<Stream>::read_more() {
  if (peer_ != Peer::there) co_return beast::http::error::end_of_stream;
  auto [error, got] = co_await stream_.async_read_some(exchange_.read_space(), kAsTuple);
  exchange_.commit(got);
  if (!error) co_return error;
  peer_ = Peer::closed;
  if (error != asio::error::eof) co_return error;
  co_return exchange_.request_under_way() ? beast::http::error::partial_message
                                          : beast::http::error::end_of_stream;
}

// A reply nearly always fits in the socket's send buffer, so it is written at once: the request
// then ends without waiting for a completion. Only what did not fit is written asynchronously,
// and a client that does not read holds up only its own connection.
//
// A reply can be far larger than its request (a redirect repeats a long target several times),
// and what a client does not read stays here until it does; so what waits for a client is held
// only within the memory budget, else the connection is closed. The server's own short texts
// (refusals, 100 Continue) pass no budget: they cannot outgrow a few hundred bytes.
template <class Stream>
asio::awaitable<bool> Connection<Stream>::send(std::string_view bytes, MemoryBudget* budget) {
  boost::system::error_code failure;
  const std::size_t sent = StreamControl<Stream>::write_now(stream_, bytes, failure);
  if (!failure && sent < bytes.size()) {
    const std::string_view rest = bytes.substr(sent);
    std::optional<BudgetShare> waiting;
    if (budget != nullptr && !waiting.emplace(*budget, bytes.size()).held()) {
      peer_ = Peer::closed;
      co_return false;
    }
    auto [error, ignored] =
        co_await asio::async_write(stream_, asio::buffer(rest.data(), rest.size()), kAsTuple);
    failure = error;
  }
  if (failure) peer_ = Peer::closed;
  co_return !failure;
}

// Sends the refusal, if any; always false, as the connection closes after it.
template <class Stream>
asio::awaitable<bool> Connection<Stream>::refuse(std::optional<Refusal> refusal) {
  if (refusal) co_await send(exchange_.render_refusal(*refusal));
  co_return false;
}

// An idle connection: no coroutine, only its stream and a small read for the next request's
// first bytes, so that ten thousand of them hold little. While its read waits it is on its
// thread's list of idle connections, for a stop to close; it leaves the list by itself when
// destroyed.
using IdleHook =
    boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

// It lives as long as the connection, busy spells included: it keeps the count of those open.
template <class Stream>
struct IdleConnection : IdleHook {
  IdleConnection(Stream s, std::atomic<std::size_t>* open) : stream(std::move(s)), open_(open) {
    if (open_ != nullptr) open_->fetch_add(1, std::memory_order_relaxed);
  }
  ~IdleConnection() {
    if (open_ != nullptr) open_->fetch_sub(1, std::memory_order_relaxed);
  }
  IdleConnection(const IdleConnection&) = delete;
  IdleConnection& operator=(const IdleConnection&) = delete;

  Stream stream;
  std::array<char, kIdleReadSize> arrived;

 private:
  std::atomic<std::size_t>* const open_;
};

template <class Stream>
using IdleList =
    boost::intrusive::list<IdleConnection<Stream>, boost::intrusive::constant_time_size<false>>;

template <class Stream>
IdleList<Stream>& idle_here() {
  return platform::thread_own<IdleList<Stream>>();
}

template <class Stream>
using IdlePointer = std::unique_ptr<IdleConnection<Stream>>;

template <class Stream>
void wait_for_request(IdlePointer<Stream> idle, const ConnectionShared& shared);

// A busy spell: the connection's coroutine lives while it has requests to serve.
template <class Stream>
asio::awaitable<void> serve_busy_spell(IdlePointer<Stream> idle, std::size_t arrived,
                                       const ConnectionShared& shared) {
  Connection<Stream> connection(idle->stream, shared);
  if (co_await connection.serve(std::string_view(idle->arrived.data(), arrived))) {
    wait_for_request(std::move(idle), shared);
  }
}

template <class Stream>
asio::awaitable<void> close_idle(IdlePointer<Stream> idle) {
  co_await StreamControl<Stream>::close(idle->stream, false);
}

// The client sends its next request only once it has the reply just written: the read for it
// starts after the thread's other ready work, when the request has more likely come, rather than
// at once, when it would nearly always find the socket empty and cost a system call for nothing.
template <class Stream>
void wait_for_request(IdlePointer<Stream> idle, const ConnectionShared& shared) {
  const auto executor = idle->stream.get_executor();
  asio::post(executor, [idle = std::move(idle), &shared]() mutable {
    IdleConnection<Stream>& waiting = *idle;
    // No next request once a stop has begun: the thread's idle connections have been closed.
    if (shared.stopping.load(std::memory_order_relaxed)) {
      asio::co_spawn(waiting.stream.get_executor(), close_idle(std::move(idle)), asio::detached);
      return;
    }
    idle_here<Stream>().push_back(waiting);
    waiting.stream.async_read_some(
        asio::buffer(waiting.arrived),
        [idle = std::move(idle), &shared](const beast::error_code& error, std::size_t got) mutable {
          idle->unlink();
          const auto own_executor = idle->stream.get_executor();
          if (error || got == 0) {
            asio::co_spawn(own_executor, close_idle(std::move(idle)), asio::detached);
          } else {
            asio::co_spawn(own_executor, serve_busy_spell(std::move(idle), got, shared),
                           asio::detached);
          }
        });
  });
}

}  // namespace connection_detail

// Calling off a connection's read makes it close (above); the read's handler takes it off the
// list.
template <class Stream>
void close_idle_connections() {
  for (auto& idle : connection_detail::idle_here<Stream>()) {
    boost::system::error_code ignored;
    idle.stream.cancel(ignored);
  }
}

template <class Stream>
void serve_connection(Stream stream, const ConnectionShared& shared) {
  StreamControl<Stream>::prepare(stream);
  connection_detail::wait_for_request(std::make_unique<connection_detail::IdleConnection<Stream>>(
                                          std::move(stream), shared.open_connections),
                                      shared);
}

}  // namespace greeter::http

/*
 * Runs an HTTP/2 server over TLS for tests, passing complete requests to registered handlers and
 * sending back their canned answers. An accepted socket becomes a Connection, whose run() feeds
 * received bytes to an nghttp2 session; the session's callbacks fill in a Stream per request and
 * start respond(), which queues the answer after its delay. A separate write_loop() is the one
 * place that sends frames, woken whenever the session may have new ones. Connections share the
 * State's answers and its atomic counters, which tests can read from their own thread.
 */
#include "tests/support/fake_h2_cas_server.hpp"

#include "tests/support/loopback.hpp"

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace greeter::testing {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fake HTTP/2 CAS server: %s\n", what.c_str());
  std::abort();
}

/// Picks "h2" from the client's ALPN list; a client that does not offer it gets no protocol.
int select_h2(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
              unsigned int in_length, void*) {
  // The call returns 1 only for h2. A client offering just http/1.1 yields 0; it gets NOACK, which
  // lets the handshake go on without an agreed protocol.
  if (nghttp2_select_next_protocol(const_cast<unsigned char**>(out), out_length, in, in_length) !=
      1) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  return SSL_TLSEXT_ERR_OK;
}

ssl::context make_tls_context() {
  ssl::context context(ssl::context::tls_server);
  boost::system::error_code error;
  context.use_certificate_chain_file(test_certificates().localhost.certificate_file, error);
  if (!error) {
    context.use_private_key_file(test_certificates().localhost.key_file, ssl::context::pem, error);
  }
  if (error) fail("loading the certificate: " + error.message());
  SSL_CTX_set_alpn_select_cb(context.native_handle(), &select_h2, nullptr);
  return context;
}

std::string_view view(const uint8_t* bytes, std::size_t length) {
  return {reinterpret_cast<const char*>(bytes), length};
}

}  // namespace

class FakeH2CasServer::State {
 public:
  // The loop starts in the constructor's body, when every member exists, because accept_loop()
  // uses the acceptor, the TLS context and the counters.
  State() : tls_(make_tls_context()) { loop_.start(accept_loop()); }

  ~State() { loop_.stop(); }

  unsigned short port() const { return loop_.port(); }

  void on(std::string path, std::function<CannedAnswer(const SeenRequest&)> answer) {
    answers_.on(std::move(path), std::move(answer));
  }

  std::size_t requests() const { return requests_.load(); }
  std::size_t connections() const { return accepted_.load(); }
  std::size_t tls_handshakes() const { return handshakes_.load(); }
  std::size_t most_requests_at_once() const { return most_waiting_.load(); }

 private:
  /// One HTTP/2 connection: an nghttp2 server session over a TLS stream. Everything of it runs
  /// on the server's one thread.
  class Connection : public std::enable_shared_from_this<Connection> {
   public:
    Connection(State& state, tcp::socket socket)
        : state_(state), stream_(std::move(socket), state.tls_), wake_(socket_executor()) {}

    ~Connection() { nghttp2_session_del(session_); }

    asio::awaitable<void> run() {
      auto [handshake_error] = co_await stream_.async_handshake(ssl::stream_base::server, kTuple);
      if (handshake_error) co_return;
      ++state_.handshakes_;
      if (!start_session()) co_return;
      // The writer gets its own shared pointer because it can outlive this coroutine: it still has
      // to flush and close the socket after reading ends.
      asio::co_spawn(state_.io_, write_loop(shared_from_this()), asio::detached);
      std::array<uint8_t, 16 * 1024> buffer;
      for (;;) {
        auto [error, got] = co_await stream_.async_read_some(asio::buffer(buffer), kTuple);
        // nghttp2 runs the callbacks below inside this call. A negative result means the session
        // cannot go on, for example after a bad client preface.
        if (error || nghttp2_session_mem_recv(session_, buffer.data(), got) < 0) break;
        wake_writer();
      }
      closed_ = true;
      wake_writer();
    }

   private:
    struct Stream {
      SeenRequest seen;
      std::string body;  // of the answer
      std::size_t sent = 0;
      bool waiting = false;  // received whole, not answered yet
    };

    asio::any_io_executor socket_executor() { return stream_.get_executor(); }

    bool start_session() {
      nghttp2_session_callbacks* callbacks = nullptr;
      if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
      nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
      nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
      nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
      nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
      const int made = nghttp2_session_server_new(&session_, callbacks, this);
      nghttp2_session_callbacks_del(callbacks);
      if (made != 0) return false;
      const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
      // Only queues the SETTINGS frame; write_loop() sends it on its first pass. It asks the
      // client to keep at most 100 streams open on this connection.
      return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1) == 0;
    }

    static Connection& of(void* user_data) { return *static_cast<Connection*>(user_data); }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
      // Trailers also arrive as HEADERS but in another category; resetting the entry for them
      // would lose the request gathered so far.
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        of(user_data).streams_[frame->hd.stream_id] = Stream{};
      }
      return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                         std::size_t name_length, const uint8_t* value, std::size_t value_length,
                         uint8_t, void* user_data) {
      auto found = of(user_data).streams_.find(frame->hd.stream_id);
      if (found == of(user_data).streams_.end()) return 0;
      SeenRequest& seen = found->second.seen;
      const std::string_view field = view(name, name_length);
      const std::string text(view(value, value_length));
      if (field == ":method") {
        seen.method = text;
      } else if (field == ":path") {
        seen.target = text;
        // Splits at the first question mark: "/cas/login?a=1" gives path "/cas/login" and query
        // "a=1". Without one, npos makes substr() take the whole text and query stays empty.
        const auto question_mark = text.find('?');
        seen.path = text.substr(0, question_mark);
        if (question_mark != std::string::npos) seen.query = text.substr(question_mark + 1);
      } else if (!field.starts_with(':')) {
        seen.headers.emplace_back(std::string(field), text);
      }
      return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
      // A request without a body ends on its HEADERS frame, one with a body on its last DATA frame
      // or on trailers. The body bytes are not kept, as no data callback is registered.
      const bool request_ends =
          (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
          (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
      if (request_ends) of(user_data).request_received(frame->hd.stream_id);
      return 0;
    }

    static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
      Connection& connection = of(user_data);
      auto found = connection.streams_.find(stream_id);
      if (found == connection.streams_.end()) return 0;
      // A client may cancel a stream before its answer; the request then leaves the count here,
      // since respond() will no longer find it.
      if (found->second.waiting) --connection.state_.waiting_;
      connection.streams_.erase(found);
      return 0;
    }

    // Called by nghttp2 from within nghttp2_session_mem_send() to fill one DATA frame. With room
    // for 16384 bytes, a 20000-byte body goes out as 16384 and then 3616, and the second call sets
    // EOF. An empty body sets EOF at once with a count of 0.
    static ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* buffer,
                             std::size_t length, uint32_t* flags, nghttp2_data_source*,
                             void* user_data) {
      auto found = of(user_data).streams_.find(stream_id);
      if (found == of(user_data).streams_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      Stream& stream = found->second;
      const std::size_t count = std::min(length, stream.body.size() - stream.sent);
      std::memcpy(buffer, stream.body.data() + stream.sent, count);
      stream.sent += count;
      if (stream.sent == stream.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(count);
    }

    void request_received(int32_t stream_id) {
      auto found = streams_.find(stream_id);
      if (found == streams_.end()) return;
      found->second.waiting = true;
      ++state_.requests_;
      const std::size_t waiting = ++state_.waiting_;
      std::size_t most = state_.most_waiting_.load();
      // Raises the high-water mark: with 3 waiting and a mark of 2 it becomes 3, while 2 waiting
      // leaves a mark of 3 alone. A failed exchange reloads most, so the comparison is made again
      // with the current value.
      while (waiting > most && !state_.most_waiting_.compare_exchange_weak(most, waiting)) {
      }
      CannedAnswer answer = state_.answers_.answer(found->second.seen);
      asio::co_spawn(state_.io_, respond(shared_from_this(), stream_id, std::move(answer)),
                     asio::detached);
    }

    static asio::awaitable<void> respond(std::shared_ptr<Connection> self, int32_t stream_id,
                                         CannedAnswer answer) {
      if (answer.delay.count() > 0) {
        asio::steady_timer timer(self->socket_executor(), answer.delay);
        co_await timer.async_wait(kTuple);
      }
      // Looked up only after the wait, because the stream may have closed or the connection ended
      // meanwhile.
      auto found = self->streams_.find(stream_id);
      if (found == self->streams_.end() || self->closed_) co_return;
      // Clearing the flag along with the count keeps on_stream_close() from subtracting the same
      // request twice.
      found->second.waiting = false;
      --self->state_.waiting_;
      // Moved into the Stream because read_body() still needs it after this coroutine has
      // finished.
      found->second.body = std::move(answer.body);
      const std::string status = std::to_string(answer.status);
      const std::string length = std::to_string(found->second.body.size());
      std::vector<nghttp2_nv> fields;
      auto add = [&fields](const std::string& name, const std::string& value) {
        fields.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())),
                                    name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
      };
      // add() stores bare pointers, so names and values must be variables that last until
      // nghttp2_submit_response() has copied them; temporaries would dangle. The pseudo-header
      // :status has to come before the ordinary fields.
      const std::string status_name = ":status", length_name = "content-length";
      add(status_name, status);
      add(length_name, length);
      for (auto& [name, value] : answer.headers) add(name, value);
      nghttp2_data_provider body{};
      body.read_callback = &read_body;
      nghttp2_submit_response(self->session_, stream_id, fields.data(), fields.size(), &body);
      self->wake_writer();
    }

    /// Sends whatever the session has to send; sleeps until woken when it has nothing.
    static asio::awaitable<void> write_loop(std::shared_ptr<Connection> self) {
      for (;;) {
        std::string out;
        const uint8_t* data = nullptr;
        // Each piece is valid only until the next call, so all are gathered into one string, which
        // also lets them leave in a single write.
        for (ssize_t got; (got = nghttp2_session_mem_send(self->session_, &data)) > 0;) {
          out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(got));
        }
        if (!out.empty()) {
          auto [error, written] =
              co_await asio::async_write(self->stream_, asio::buffer(out), kTuple);
          if (error) co_return;
          // Frames may have been queued during the write, when cancelling wake_ had no wait to
          // end, so the session is asked again before sleeping.
          continue;
        }
        // When nghttp2 wants neither reads nor writes, the session is over; closing the socket
        // then makes the pending read in run() fail, which ends that coroutine too.
        if (self->closed_ || (nghttp2_session_want_read(self->session_) == 0 &&
                              nghttp2_session_want_write(self->session_) == 0)) {
          boost::system::error_code ignored;
          self->stream_.next_layer().close(ignored);
          co_return;
        }
        // The timer is set never to fire by itself; wake_writer() ends the wait by cancelling it.
        self->wake_.expires_at(asio::steady_timer::time_point::max());
        co_await self->wake_.async_wait(kTuple);
      }
    }

    void wake_writer() { wake_.cancel(); }

    State& state_;
    ssl::stream<tcp::socket> stream_;
    asio::steady_timer wake_;
    nghttp2_session* session_ = nullptr;
    std::map<int32_t, Stream> streams_;
    bool closed_ = false;
  };

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(kTuple);
      // An aborted accept means the acceptor was closed or cancelled, which ends the loop; after
      // other errors it goes on accepting.
      if (error == asio::error::operation_aborted) co_return;
      if (error) continue;
      ++accepted_;
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto connection = std::make_shared<Connection>(*this, std::move(socket));
      // run() itself holds just a plain this pointer. The lambda's shared pointer, which co_spawn
      // keeps until the coroutine ends, is what keeps the connection alive.
      asio::co_spawn(
          io_, [connection]() { return connection->run(); }, asio::detached);
    }
  }

  LoopbackThread loop_{"fake HTTP/2 CAS server"};  // first member: its context goes last
  asio::io_context& io_ = loop_.io;
  ssl::context tls_;
  tcp::acceptor& acceptor_ = loop_.acceptor;
  AnswerBook answers_;
  std::atomic<std::size_t> requests_{0};
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> handshakes_{0};
  std::atomic<std::size_t> waiting_{0};
  std::atomic<std::size_t> most_waiting_{0};
};

FakeH2CasServer::FakeH2CasServer() : state_(std::make_unique<State>()) {}

// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
FakeH2CasServer::~FakeH2CasServer() = default;

std::string FakeH2CasServer::base_url() const {
  return "https://localhost:" + std::to_string(state_->port()) + "/cas";
}

void FakeH2CasServer::on(std::string path, std::function<CannedAnswer(const SeenRequest&)> answer) {
  state_->on(std::move(path), std::move(answer));
}

std::size_t FakeH2CasServer::requests() const {
  return state_->requests();
}

std::size_t FakeH2CasServer::connections() const {
  return state_->connections();
}

std::size_t FakeH2CasServer::tls_handshakes() const {
  return state_->tls_handshakes();
}

std::size_t FakeH2CasServer::most_requests_at_once() const {
  return state_->most_requests_at_once();
}

}  // namespace greeter::testing

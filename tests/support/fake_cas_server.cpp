/*
 * An HTTP or HTTPS server on a loopback thread answers requests with canned responses, records
 * what it saw, and can misbehave on request. The accept loop starts one coroutine per connection,
 * which shakes hands if the scheme is https and then reads, records and answers requests in turn
 * until the connection ends. The test's thread reads counters and changes settings meanwhile, so
 * what both threads touch is atomic or held under the mutex. The public class only forwards to its
 * State.
 */
#include "tests/support/fake_cas_server.hpp"

#include "tests/support/loopback.hpp"

#include <zlib.h>

#include <strings.h>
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
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace greeter::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Errors come back as the first element of a tuple instead of being thrown, so a client that goes
// away ends its coroutine with a plain co_return.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Ends the whole test process, so callers need no error path: nothing after a failed step runs.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fake CAS server: %s\n", what.c_str());
  std::abort();
}

std::shared_ptr<ssl::context> make_tls_context(const CertificateFiles& files) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code error;
  context->use_certificate_chain_file(files.certificate_file, error);
  if (!error) context->use_private_key_file(files.key_file, ssl::context::pem, error);
  if (error) fail("loading " + files.certificate_file + ": " + error.message());
  return context;
}

std::string gzip(std::string_view data) {
  z_stream stream{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
  // own.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    fail("deflateInit2");
  }
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH must reach the
  // end of the stream; the spare bytes are cut off afterwards.
  std::string compressed(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(compressed.data());
  stream.avail_out = static_cast<uInt>(compressed.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) fail("deflate");
  compressed.resize(stream.total_out);
  deflateEnd(&stream);
  return compressed;
}

SeenRequest describe(const http::request<http::string_body>& request) {
  SeenRequest seen;
  seen.method = std::string(request.method_string());
  seen.target = std::string(request.target());
  // The target "/cas/login?service=a" gives the path "/cas/login" and the query "service=a".
  // Without a question mark the path is the whole target and the query stays empty.
  const auto question_mark = seen.target.find('?');
  seen.path = seen.target.substr(0, question_mark);
  if (question_mark != std::string::npos) seen.query = seen.target.substr(question_mark + 1);
  for (const auto& field : request) {
    seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return seen;
}

http::response<http::string_body> make_response(const CannedAnswer& answer,
                                                const http::request<http::string_body>& request) {
  http::response<http::string_body> response;
  response.version(request.version());
  response.result(static_cast<unsigned>(answer.status));
  // insert keeps earlier fields of the same name, so an answer can carry several Set-Cookie
  // headers.
  for (const auto& [name, value] : answer.headers) response.insert(name, value);
  if (answer.gzip) {
    response.set(http::field::content_encoding, "gzip");
    response.body() = gzip(answer.body);
  } else {
    response.body() = answer.body;
  }
  // A canned "Connection: close" ends the connection after this answer.
  if (response[http::field::connection].empty()) response.keep_alive(request.keep_alive());
  // Must follow the choice of body, since it derives the length header from the body as sent,
  // compressed or not.
  response.prepare_payload();
  return response;
}

}  // namespace

class FakeCasServer::State {
 public:
  // The loop starts in the body, when all members exist and the ClientHello callback is in place,
  // so the first connection already finds both.
  explicit State(Scheme scheme)
      : scheme_(scheme), tls_(make_tls_context(test_certificates().localhost)) {
    watch_offers(*tls_);
    loop_.start(accept_loop());
  }

  ~State() { loop_.stop(); }

  unsigned short port() const { return loop_.port(); }

  void on(std::string path, std::function<CannedAnswer(const SeenRequest&)> answer) {
    answers_.on(std::move(path), std::move(answer));
  }

  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  Scheme scheme() const { return scheme_; }
  std::size_t tls_handshakes() const { return handshakes_.load(); }
  std::size_t resumed_handshakes() const { return resumed_.load(); }
  std::size_t sessions_offered() const { return offered_.load(); }
  std::size_t open_connections() const { return open_.load(); }

  // The flag outlives the current context: use_certificate applies it to each later one. Both run
  // under the mutex, so a context swapped in at the same moment cannot miss the refusal.
  void refuse_session_resumption() {
    std::lock_guard lock(mutex_);
    resumption_refused_ = true;
    refuse_resumption(*tls_);
  }
  // Includes stalled connections, which open_connections leaves out because serve never runs for
  // them.
  std::size_t connections() const { return accepted_.load(); }
  void stall_handshakes(std::size_t count) { to_stall_.store(count); }
  void delay_handshakes(std::chrono::milliseconds delay) { handshake_delay_.store(delay); }

  void use_certificate(const CertificateFiles& certificate) {
    // Loaded before the lock is taken, so the loop's thread does not wait on file reading.
    // Connections already begun keep their old context through their own shared pointer.
    auto context = make_tls_context(certificate);
    watch_offers(*context);
    std::lock_guard lock(mutex_);
    if (resumption_refused_) refuse_resumption(*context);
    tls_ = std::move(context);
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(kTuple);
      // The aborted accept is how this loop ends; after other errors it goes on accepting.
      if (error == asio::error::operation_aborted) co_return;
      if (error) continue;
      ++accepted_;
      if (take_one_to_stall()) {
        stalled_.push_back(std::move(socket));  // held open, never read, until the end
        continue;
      }
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  bool take_one_to_stall() {
    std::size_t left = to_stall_.load();
    // A failed exchange reloads left, so the loop retries with the current count. With a count of
    // 2, two calls see 2 and 1 and return true, and the third sees 0 and returns false.
    while (left > 0 && !to_stall_.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
  }

  /// Counts the ClientHellos that carry a session to resume (a pre_shared_key extension).
  static int count_offer(SSL* ssl, int*, void* offered) {
    const unsigned char* extension = nullptr;
    std::size_t length = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_psk, &extension, &length) == 1) {
      ++*static_cast<std::atomic<std::size_t>*>(offered);
    }
    // The handshake goes on either way: an offer is counted here even if the server then declines
    // it, while resumed_ counts only those accepted.
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  void watch_offers(ssl::context& context) {
    SSL_CTX_set_client_hello_cb(context.native_handle(), &count_offer, &offered_);
  }

  // All three settings are needed: the option stops stateless tickets, the zero count stops the
  // tickets TLS 1.3 would still send, and the cache mode stops sessions being kept on the server.
  static void refuse_resumption(ssl::context& context) {
    SSL_CTX_set_options(context.native_handle(), SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(context.native_handle(), 0);
    SSL_CTX_set_session_cache_mode(context.native_handle(), SSL_SESS_CACHE_OFF);
  }

  /// Counts the connection as open for as long as it lives.
  struct OpenConnection {
    explicit OpenConnection(std::atomic<std::size_t>& open) : open_(open) { ++open_; }
    ~OpenConnection() { --open_; }
    OpenConnection(const OpenConnection&) = delete;
    OpenConnection& operator=(const OpenConnection&) = delete;
    std::atomic<std::size_t>& open_;
  };

  asio::awaitable<void> serve(tcp::socket socket) {
    const OpenConnection counted(open_);
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // small answers go out without waiting
    if (scheme_ == Scheme::http) {
      co_await exchange(socket);
      co_return;
    }
    // Taken before the delay, so a certificate changed during the wait applies only to later
    // connections. Declared before the stream, so it is released after it.
    const std::shared_ptr<ssl::context> tls = current_tls();
    ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    if (const auto delay = handshake_delay_.load(); delay > std::chrono::milliseconds(0)) {
      asio::steady_timer timer(io_, delay);
      co_await timer.async_wait(kTuple);
    }
    auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
    if (handshake_error) co_return;
    ++handshakes_;
    if (SSL_session_reused(stream.native_handle()) == 1) ++resumed_;
    co_await exchange(stream);
  }

  /// Reads requests and answers them until the connection ends.
  template <class Stream>
  asio::awaitable<void> exchange(Stream& stream) {
    // Lives across requests, because a read may take in bytes of the next request; the parser
    // serves one message only and is made anew each time.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      auto [read_error, read_size] = co_await http::async_read(stream, buffer, parser, kTuple);
      if (read_error) co_return;
      const auto& request = parser.get();
      // The request is recorded before the delay, so a test can see it in requests() while the
      // client still waits.
      const CannedAnswer answer = answer_for(describe(request));
      if (answer.delay.count() > 0) {
        asio::steady_timer timer(io_, answer.delay);
        co_await timer.async_wait(kTuple);
      }
      auto response = make_response(answer, request);
      if (answer.delivery != Delivery::whole) {
        co_await misbehave(stream, answer, response);
        co_return;
      }
      auto [write_error, written] = co_await http::async_write(stream, response, kTuple);
      // The connection closes after the write when the client asked for that or the canned headers
      // did.
      if (write_error || !response.keep_alive()) co_return;
    }
  }

  /// Sends the answer the broken way the canned answer asks for, and ends the connection.
  template <class Stream>
  asio::awaitable<void> misbehave(Stream& stream, const CannedAnswer& answer,
                                  http::response<http::string_body>& response) {
    // The TCP socket beneath any TLS layer; closing it directly skips the TLS closing message.
    tcp::socket& socket = boost::beast::get_lowest_layer(stream);
    boost::system::error_code ignored;
    if (answer.delivery == Delivery::silent) {
      // Whatever else arrives is read and ignored, until the client goes.
      std::array<char, 512> ignored_bytes;
      for (;;) {
        auto [read_error, got] =
            co_await stream.async_read_some(asio::buffer(ignored_bytes), kTuple);
        if (read_error) co_return;
      }
    }
    if (answer.delivery == Delivery::reset) {
      // Lingering for zero seconds makes the close send RST instead of FIN.
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
      socket.close(ignored);
      co_return;
    }
    std::ostringstream serialized;
    serialized << response;
    const std::string bytes = serialized.str();
    if (answer.delivery == Delivery::cut_off_midway) {
      // Half of the serialized response, headers included: of 301 bytes, 150 are sent.
      co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size() / 2), kTuple);
      socket.close(ignored);  // no TLS close, no rest of the body
      co_return;
    }
    // What remains is the trickle: one byte per write and a pause after each, so 200 bytes with a
    // pause of 10 ms take at least 2 s.
    asio::steady_timer timer(io_);
    for (const char byte : bytes) {
      auto [write_error, written] =
          co_await asio::async_write(stream, asio::buffer(&byte, 1), kTuple);
      if (write_error) co_return;
      timer.expires_after(answer.trickle_pause);
      co_await timer.async_wait(kTuple);
    }
  }

  std::shared_ptr<ssl::context> current_tls() const {
    std::lock_guard lock(mutex_);
    return tls_;
  }

  /// Records the request and finds its answer.
  CannedAnswer answer_for(SeenRequest seen) {
    {
      // Held only for the recording: an answer function that calls requests() would otherwise
      // deadlock. The request is stored first, so a client that has its answer finds it listed.
      std::lock_guard lock(mutex_);
      seen_.push_back(seen);
    }
    return answers_.answer(seen);
  }

  LoopbackThread loop_{"fake CAS server"};  // first member: its context goes last
  // Members are initialized in order of declaration, so the references into loop_ must stay below
  // it.
  asio::io_context& io_ = loop_.io;
  const Scheme scheme_;
  tcp::acceptor& acceptor_ = loop_.acceptor;
  mutable std::mutex mutex_;
  std::shared_ptr<ssl::context> tls_;  // guarded
  AnswerBook answers_;
  std::vector<SeenRequest> seen_;    // guarded
  bool resumption_refused_ = false;  // guarded
  std::atomic<std::size_t> handshakes_{0};
  std::atomic<std::size_t> resumed_{0};
  std::atomic<std::size_t> offered_{0};
  std::atomic<std::chrono::milliseconds> handshake_delay_{std::chrono::milliseconds(0)};
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> to_stall_{0};
  std::vector<tcp::socket> stalled_;  // accept loop only
};

// The first field of that name wins, whatever its case. Sizes are compared first, so "Cookie" does
// not match "Cookie2" and strncasecmp stays within both strings. A missing header and an empty one
// look the same.
std::string SeenRequest::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (field.size() == name.size() && strncasecmp(field.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return {};
}

FakeCasServer::FakeCasServer(Scheme scheme) : state_(std::make_unique<State>(scheme)) {}

FakeCasServer::~FakeCasServer() = default;

std::string FakeCasServer::base_url() const {
  const char* scheme = state_->scheme() == Scheme::https ? "https" : "http";
  return std::string(scheme) + "://localhost:" + std::to_string(port()) + "/cas";
}

std::string FakeCasServer::ca_file() const {
  return test_certificates().ca_file;
}

unsigned short FakeCasServer::port() const {
  return state_->port();
}

void FakeCasServer::on(std::string path, std::function<CannedAnswer(const SeenRequest&)> answer) {
  state_->on(std::move(path), std::move(answer));
}

std::vector<SeenRequest> FakeCasServer::requests() const {
  return state_->requests();
}

std::size_t FakeCasServer::tls_handshakes() const {
  return state_->tls_handshakes();
}

std::size_t FakeCasServer::resumed_handshakes() const {
  return state_->resumed_handshakes();
}

std::size_t FakeCasServer::sessions_offered() const {
  return state_->sessions_offered();
}

std::size_t FakeCasServer::open_connections() const {
  return state_->open_connections();
}

void FakeCasServer::refuse_session_resumption() {
  state_->refuse_session_resumption();
}

std::size_t FakeCasServer::connections() const {
  return state_->connections();
}

void FakeCasServer::stall_handshakes(std::size_t count) {
  state_->stall_handshakes(count);
}

void FakeCasServer::delay_handshakes(std::chrono::milliseconds delay) {
  state_->delay_handshakes(delay);
}

void FakeCasServer::use_certificate(const CertificateFiles& certificate) {
  state_->use_certificate(certificate);
}

}  // namespace greeter::testing

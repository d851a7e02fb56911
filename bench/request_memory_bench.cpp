// Counts what the server allocates for a request once it is warm, and what an idle keep-alive
// connection holds. The whole service runs in this process (sessions in memory, an in-process
// stand-in CAS server for the one sign-in the greeting needs); the client side is plain
// blocking sockets that allocate nothing, so every allocation counted is the server's.
//
// For each path (/healthz, the sign-in redirect, the signed-in greeting) it sends warm-up
// requests on one keep-alive connection, then counts calls to the C allocator (malloc and its
// kin, which operator new and the coroutine frames' aligned allocations go through) over the
// measured ones.
// Then it opens idle connections, each after one /healthz, and divides the growth of the heap
// in use (mallinfo2) and of the resident set by their number.
//
// Usage: request_memory_bench [idle connections, 1..20000; default 5000]
// With REQUEST_MEMORY_REDIS_PORT=<port> in the environment, sessions live in the Redis on that
// loopback port instead of in memory, so the greeting's count includes the store's client.
// With REQUEST_MEMORY_TRACE=1 in the environment, the call stack of every allocation made for
// one warm request of each path goes to standard error (names need the -rdynamic link).
// Prints "key value" lines: allocations_per_request_<path>, heap_bytes_per_idle_connection,
// rss_bytes_per_idle_connection, idle_connections.
#include "backend/service.hpp"
#include "bench/bench_support.hpp"
#include "tests/support/cas_bodies.hpp"
#include "tests/support/fake_cas_server.hpp"

#include <arpa/inet.h>
#include <execinfo.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {
std::atomic<long> allocations{0};
std::atomic<bool> tracing{false};
thread_local bool in_trace = false;

void trace_allocation(std::size_t size) {
  if (in_trace) return;
  in_trace = true;
  void* frames[24];
  const int depth = backtrace(frames, 24);
  std::fprintf(stderr, "--- %zu bytes\n", size);
  backtrace_symbols_fd(frames, depth, 2);
  in_trace = false;
}

void count_allocation(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (tracing.load(std::memory_order_relaxed)) trace_allocation(size);
}
}  // namespace

// Every allocation in the process passes through these: glibc's own entry points do the work.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);

void* malloc(std::size_t size) {
  count_allocation(size);
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  count_allocation(count * size);
  return __libc_calloc(count, size);
}
void* realloc(void* block, std::size_t size) {
  count_allocation(size);
  return __libc_realloc(block, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  count_allocation(size);
  return __libc_memalign(alignment, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
  count_allocation(size);
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** block, std::size_t alignment, std::size_t size) {
  count_allocation(size);
  *block = __libc_memalign(alignment, size);
  return *block == nullptr ? ENOMEM : 0;
}
}

namespace {

// The service listens on a port the system picks, so that the bench never meets another.
unsigned short service_port = 0;
constexpr long kWarmUp = 200;
constexpr long kMeasured = 2000;
constexpr long kDefaultIdle = 5000;
constexpr long kMostIdle = 20000;

void fail(const char* what) {
  std::fprintf(stderr, "request_memory_bench: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

int connect_to_service() {
  const int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (socket_fd < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(service_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    fail("connect");
  const int on = 1;
  ::setsockopt(socket_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return socket_fd;
}

// One request on the connection and its whole reply, read into `reply` (no allocation: the
// buffer is the caller's). The reply must carry Content-Length, as all of these do.
std::string_view exchange(int socket_fd, std::string_view request, char (&reply)[8192]) {
  if (::send(socket_fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
    fail("send");
  std::size_t held = 0;
  for (;;) {
    const ssize_t got = ::recv(socket_fd, reply + held, sizeof reply - held, 0);
    if (got <= 0) fail("recv");
    held += static_cast<std::size_t>(got);
    const std::string_view so_far(reply, held);
    const auto header_end = so_far.find("\r\n\r\n");
    if (header_end == std::string_view::npos) continue;
    const auto length_at = so_far.find("Content-Length: ");
    if (length_at == std::string_view::npos || length_at > header_end) fail("no Content-Length");
    std::size_t length = 0;
    const char* digits = reply + length_at + 16;
    std::from_chars(digits, reply + held, length);
    if (held >= header_end + 4 + length) return so_far;
  }
}

long allocations_per_request(int socket_fd, std::string_view request) {
  char reply[8192];
  for (long i = 0; i < kWarmUp; ++i) exchange(socket_fd, request, reply);
  const long before = allocations.load();
  for (long i = 0; i < kMeasured; ++i) exchange(socket_fd, request, reply);
  const long counted = allocations.load() - before;
  if (std::getenv("REQUEST_MEMORY_TRACE") != nullptr) {
    std::fprintf(stderr, "=== one request: %.*s\n", static_cast<int>(request.find('\r')),
                 request.data());
    tracing = true;
    exchange(socket_fd, request, reply);
    tracing = false;
  }
  return (counted + kMeasured / 2) / kMeasured;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace greeter;
  const auto idle = bench::number_argument(argc, argv, kDefaultIdle, kMostIdle);
  void* first[1];
  backtrace(first, 1);  // loads the unwinder now, not inside a traced allocation
  if (!idle) {
    std::fprintf(stderr, "usage: %s [idle connections, 1..%ld]\n", argv[0], kMostIdle);
    return 2;
  }

  testing::FakeCasServer cas;
  cas.on("/cas/serviceValidate", [](const testing::SeenRequest&) {
    return testing::CannedAnswer{200, testing::cas_success_body("bench-user")};
  });
  backend::ServiceSettings settings;
  settings.listen_address = "127.0.0.1:0";
  settings.cas_base_url = *url::parse_absolute_url(cas.base_url());
  settings.ca_file = cas.ca_file();
  settings.threads = 1;
  if (const char* redis_port = std::getenv("REQUEST_MEMORY_REDIS_PORT")) {
    redis::ServerAddress address;
    address.host = "127.0.0.1";
    address.port = static_cast<unsigned short>(std::strtoul(redis_port, nullptr, 10));
    settings.redis_sessions = address;
  }
  backend::Service service(std::move(settings));
  if (const auto error = service.listen()) {
    std::fprintf(stderr, "%s\n", error->c_str());
    return 1;
  }
  service_port = service.port();
  std::thread server([&] { service.serve(); });

  const int connection = connect_to_service();
  char reply[8192];
  const std::string_view signed_in =
      exchange(connection, "GET /?ticket=ST-bench HTTP/1.1\r\nHost: bench.test\r\n\r\n", reply);
  const auto cookie_at = signed_in.find("_cas_session=");
  if (cookie_at == std::string_view::npos) fail("the sign-in set no cookie");
  const std::string cookie(signed_in.substr(cookie_at, signed_in.find(';', cookie_at) - cookie_at));
  const std::string greeting =
      "GET / HTTP/1.1\r\nHost: bench.test\r\nCookie: " + cookie + "\r\n\r\n";

  std::printf(
      "allocations_per_request_healthz %ld\n",
      allocations_per_request(connection, "GET /healthz HTTP/1.1\r\nHost: bench.test\r\n\r\n"));
  // The redirect with 0, 1, 2 and 10 query parameters: its service URL keeps them, sorted.
  const char* const redirect_queries[][2] = {
      {"redirect", ""},
      {"redirect_1_parameter", "?x=1"},
      {"redirect_2_parameters", "?x=1&y=2"},
      {"redirect_10_parameters", "?j=10&i=9&h=8&g=7&f=6&e=5&d=4&c=3&b=2&a=1"}};
  for (const auto& [name, query] : redirect_queries) {
    std::printf("allocations_per_request_%s %ld\n", name,
                allocations_per_request(connection, std::string("GET /a/b") + query +
                                                        " HTTP/1.1\r\nHost: bench.test\r\n\r\n"));
  }
  std::printf("allocations_per_request_greeting %ld\n",
              allocations_per_request(connection, greeting));

  std::vector<int> held;
  held.reserve(static_cast<std::size_t>(*idle));
  malloc_trim(0);
  const std::size_t heap_before = mallinfo2().uordblks;
  const long rss_before = bench::resident_bytes().value_or(0);
  for (long i = 0; i < *idle; ++i) {
    held.push_back(connect_to_service());
    exchange(held.back(), "GET /healthz HTTP/1.1\r\nHost: bench.test\r\n\r\n", reply);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::size_t heap_after = mallinfo2().uordblks;
  const long rss_after = bench::resident_bytes().value_or(0);
  std::printf("idle_connections %ld\n", *idle);
  std::printf("heap_bytes_per_idle_connection %.0f\n",
              static_cast<double>(heap_after - heap_before) / static_cast<double>(*idle));
  std::printf("rss_bytes_per_idle_connection %.0f\n",
              static_cast<double>(rss_after - rss_before) / static_cast<double>(*idle));

  for (const int socket_fd : held) ::close(socket_fd);
  ::close(connection);
  service.stop();
  server.join();
  return 0;
}

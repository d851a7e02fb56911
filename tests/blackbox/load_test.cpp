// The service as a separate process under load: thousands of connections at once with slow
// clients and signed-in browsers among them, and more connections than it may open files.
// Each test prints what it did and what the service's memory was.
#include "tests/support/cas_bodies.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fake_cas_server.hpp"
#include "tests/support/http_test_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace greeter::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr int kConnections = 10'000;
constexpr int kSlowClients = 1'000;
constexpr int kConnectsInFlight = 256;
constexpr int kSignedInBrowsers = 100;
constexpr auto kSlowBytePause = 10ms;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// This process holds one end of every connection, so it needs the room the system allows.
void raise_own_open_file_limit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// What a client expects of one answer.
struct Expected {
  unsigned status;
  std::string location;
  std::string body;
  std::size_t set_cookie_lines;
};

// The sign-in redirect for a browser without a cookie; the path and query come encoded.
Expected login_redirect(std::string_view cas_base_url, std::string_view encoded_path_and_query) {
  const std::string location = std::string(cas_base_url) +
                               "/login?service=http%3A%2F%2Fexample.test%3A8080" +
                               std::string(encoded_path_and_query);
  return {302, location, "<a href=\"" + location + "\">Found</a>.\n\n", 1};
}

struct SignedInBrowser {
  std::string ticket;  // the fake CAS server names the user after it
  std::string cookie;  // "_cas_session=..."

  std::string greeting() const { return "hello, " + ticket + "\n"; }
};

// Made outside the coroutines: braced lists inside their bodies trip a GCC 12 bug.
Expected health_answer() {
  return {200, "", "ok", 1};
}

Expected greeting_answer(const SignedInBrowser& browser) {
  return {200, "", browser.greeting(), 0};
}

std::string request_from(const SignedInBrowser& browser, std::string_view target) {
  return request_bytes("GET", target, {"Cookie: " + browser.cookie});
}

// What every client did; the clients run on one thread, so plain counters do.
struct Tally {
  int served = 0;
  int wrong = 0;
  std::vector<std::string> first_problems;

  void problem(std::string text) {
    ++wrong;
    if (first_problems.size() < 10) first_problems.push_back(std::move(text));
  }
};

// One request on the connection and whether its answer is the expected one.
asio::awaitable<void> expect_answer(tcp::socket& socket, beast::flat_buffer& buffer,
                                    std::string request, Expected expected, Tally& tally) {
  if (!request.empty()) {
    auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(request), kTuple);
    if (write_error) {
      tally.problem("write: " + write_error.message());
      co_return;
    }
  }
  beast::http::response_parser<beast::http::string_body> parser;
  auto [read_error, read] = co_await beast::http::async_read(socket, buffer, parser, kTuple);
  if (read_error) {
    tally.problem("read: " + read_error.message());
    co_return;
  }
  const auto& response = parser.get();
  const bool as_expected =
      response.result_int() == expected.status &&
      response[beast::http::field::location] == expected.location &&
      response.body() == expected.body &&
      response.count(beast::http::field::set_cookie) == expected.set_cookie_lines;
  if (as_expected) {
    ++tally.served;
  } else {
    tally.problem("answer " + std::to_string(response.result_int()));
  }
}

struct LoadRun {
  LoadRun(unsigned short server_port, std::string cas, std::vector<SignedInBrowser> signed_in)
      : server(asio::ip::make_address("127.0.0.1"), server_port),
        cas_base_url(std::move(cas)),
        browsers(std::move(signed_in)) {
    sockets.reserve(kConnections);
    for (int i = 0; i < kConnections; ++i) sockets.emplace_back(io);
  }

  bool is_slow(int index) const { return index % (kConnections / kSlowClients) == 0; }

  asio::awaitable<void> connect_some() {
    while (next_to_connect < kConnections) {
      tcp::socket& socket = sockets[static_cast<std::size_t>(next_to_connect++)];
      auto [error] = co_await socket.async_connect(server, kTuple);
      if (error) {
        ++failed_connects;
      } else {
        socket.set_option(tcp::no_delay(true));
      }
    }
  }

  // Two requests on one persistent connection, both answered at once: the health check,
  // then a page, which every tenth client asks for as one of the signed-in browsers.
  asio::awaitable<void> normal_client(int index) {
    tcp::socket& socket = sockets[static_cast<std::size_t>(index)];
    beast::flat_buffer buffer;
    const std::string number = std::to_string(index);
    co_await expect_answer(socket, buffer, request_bytes("GET", "/healthz"), health_answer(),
                           normal);
    const std::string target = "/load/" + number + "?n=" + number;
    if (index % 10 == 1) {
      const auto& browser = browsers[static_cast<std::size_t>(index / 10) % browsers.size()];
      co_await expect_answer(socket, buffer, request_from(browser, target),
                             greeting_answer(browser), normal);
    } else {
      co_await expect_answer(
          socket, buffer, request_bytes("GET", target),
          login_redirect(cas_base_url, "%2Fload%2F" + number + "%3Fn%3D" + number), normal);
    }
    if (--normal_clients_left == 0) normal_done = true;
  }

  // Sends its header a byte at a time and holds back the last byte until every normal client
  // is done, so the whole normal load meets a thousand unfinished headers.
  asio::awaitable<void> slow_client(int index) {
    tcp::socket& socket = sockets[static_cast<std::size_t>(index)];
    const std::string number = std::to_string(index);
    const std::string request = request_bytes("GET", "/slow/" + number);
    asio::steady_timer pause(io);
    for (std::size_t sent = 0; sent < request.size(); ++sent) {
      while (sent + 1 == request.size() && !normal_done) {
        pause.expires_after(kSlowBytePause);
        co_await pause.async_wait(kTuple);
      }
      auto [error, written] =
          co_await asio::async_write(socket, asio::buffer(request.data() + sent, 1), kTuple);
      if (error) {
        slow.problem("write: " + error.message());
        co_return;
      }
      pause.expires_after(kSlowBytePause);
      co_await pause.async_wait(kTuple);
    }
    beast::flat_buffer buffer;
    co_await expect_answer(socket, buffer, "", login_redirect(cas_base_url, "%2Fslow%2F" + number),
                           slow);
  }

  asio::io_context io;
  tcp::endpoint server;
  std::string cas_base_url;
  std::vector<SignedInBrowser> browsers;
  std::vector<tcp::socket> sockets;
  int next_to_connect = 0;
  int failed_connects = 0;
  int normal_clients_left = kConnections - kSlowClients;
  bool normal_done = false;
  Tally normal;
  Tally slow;
};

// The service runner prints "listening on HOST:PORT" once its port is open.
std::optional<unsigned short> wait_for_port(ChildProcess& service) {
  const auto line = service.output_line(20s);
  if (!line || !line->starts_with("listening on ")) return std::nullopt;
  return static_cast<unsigned short>(std::stoi(line->substr(line->rfind(':') + 1)));
}

// Signs in browsers with tickets the fake CAS server accepts.
std::vector<SignedInBrowser> sign_in_browsers(unsigned short port, int count) {
  std::vector<SignedInBrowser> browsers;
  for (int i = 0; i < count; ++i) {
    SignedInBrowser browser{"ST-load-" + std::to_string(i), ""};
    const auto response =
        testing::exchange(port, request_bytes("GET", "/?ticket=" + browser.ticket));
    if (!response || response->body != browser.greeting()) continue;
    const std::string line = response->header("Set-Cookie");
    browser.cookie = line.substr(0, line.find(';'));
    browsers.push_back(std::move(browser));
  }
  return browsers;
}

// How many of the browsers are still greeted.
int still_signed_in(unsigned short port, const std::vector<SignedInBrowser>& browsers) {
  int greeted = 0;
  for (const SignedInBrowser& browser : browsers) {
    const auto response = testing::exchange(port, request_from(browser, "/"));
    if (response && response->body == browser.greeting()) ++greeted;
  }
  return greeted;
}

TEST(ServiceUnderLoad, ServesEveryClientAmongThousandsOfConnectionsWithSlowHeaders) {
  FakeCasServer cas;
  cas.on("/cas/serviceValidate", [](const SeenRequest& request) {
    return CannedAnswer{200,
                        cas_success_body(request.query.substr(request.query.find("&ticket=") + 8))};
  });
  raise_own_open_file_limit();  // before the start, so the service inherits the room too
  ChildProcess service(SERVICE_RUNNER, {"127.0.0.1:0", cas.base_url(), cas.ca_file()});
  ASSERT_TRUE(service.started());
  const auto port = wait_for_port(service);
  ASSERT_TRUE(port);
  auto browsers = sign_in_browsers(*port, kSignedInBrowsers);
  ASSERT_EQ(browsers.size(), static_cast<std::size_t>(kSignedInBrowsers));
  const std::size_t idle_kib = service.resident_kib();
  LoadRun run(*port, cas.base_url(), browsers);

  const auto started = Clock::now();
  for (int i = 0; i < kConnectsInFlight; ++i) {
    asio::co_spawn(run.io, run.connect_some(), asio::detached);
  }
  run.io.run();
  run.io.restart();
  const double connect_seconds = seconds_since(started);
  ASSERT_EQ(run.failed_connects, 0);
  const std::size_t connected_kib = service.resident_kib();

  const auto load_started = Clock::now();
  for (int i = 0; i < kConnections; ++i) {
    if (run.is_slow(i)) {
      asio::co_spawn(run.io, run.slow_client(i), asio::detached);
    } else {
      asio::co_spawn(run.io, run.normal_client(i), asio::detached);
    }
  }
  run.io.run();
  const double load_seconds = seconds_since(load_started);
  const std::size_t loaded_kib = service.resident_kib();

  run.sockets.clear();
  std::this_thread::sleep_for(500ms);
  const std::size_t closed_kib = service.resident_kib();
  const auto health = testing::exchange(*port, request_bytes("GET", "/healthz"));
  const int kept_sessions = still_signed_in(*port, browsers);

  std::printf(
      "load: %d connections opened in %.2f s; %d normal requests served and %d wrong, %d slow "
      "headers served and %d wrong, in %.2f s\n"
      "load: service memory (VmRSS) %zu KiB idle, %zu KiB with every connection open, %zu KiB "
      "after the load, %zu KiB after closing\n"
      "load: %d of %d signed-in browsers still greeted afterwards\n",
      kConnections, connect_seconds, run.normal.served, run.normal.wrong, run.slow.served,
      run.slow.wrong, load_seconds, idle_kib, connected_kib, loaded_kib, closed_kib, kept_sessions,
      kSignedInBrowsers);
  EXPECT_EQ(run.normal.served, 2 * (kConnections - kSlowClients));
  EXPECT_THAT(run.normal.first_problems, ::testing::IsEmpty());
  EXPECT_EQ(run.slow.served, kSlowClients);
  EXPECT_THAT(run.slow.first_problems, ::testing::IsEmpty());
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "ok");
  EXPECT_EQ(kept_sessions, kSignedInBrowsers);
}

constexpr unsigned kServiceOpenFileLimit = 64;
constexpr unsigned short kServicePort = 8080;
const std::string kTimestamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// Connections that only connect: the system completes them even when the service cannot
// accept them, and keeps them waiting in the listen queue.
std::vector<std::unique_ptr<TestConnection>> open_connections(unsigned count) {
  std::vector<std::unique_ptr<TestConnection>> connections;
  for (unsigned i = 0; i < count; ++i) {
    connections.push_back(std::make_unique<TestConnection>(kServicePort, 5s));
  }
  return connections;
}

// True once a fresh connection gets the health reply, trying until the limit passes.
bool serves_health_within(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    try {
      const auto response = testing::exchange(kServicePort, request_bytes("GET", "/healthz"));
      if (response && response->body == "ok") return true;
    } catch (const boost::system::system_error&) {
      // Not listening yet.
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(ServiceOutOfDescriptors, LogsDoublingAcceptPausesAndServesAgainOnceConnectionsClose) {
  // Soft and hard limit, since the service raises its soft limit to the hard one.
  ChildProcess service(GREETER_BINARY, {}, kServiceOpenFileLimit);
  ASSERT_TRUE(service.started());
  const auto start_up = service.error_line(20s);
  ASSERT_TRUE(start_up);
  EXPECT_THAT(*start_up, ::testing::MatchesRegex(kTimestamp + "listening on :8080"));
  ASSERT_TRUE(serves_health_within(10s));
  const std::size_t idle_kib = service.resident_kib();
  // Connections are dealt to the I/O threads in turn: one request on each of a few dozen
  // connections reaches every thread, whose first work opens and closes a file or two (the C
  // library's first look at the system). Done during the flood below, that would free a
  // descriptor for one more connection and start the pauses over. The service closes its side
  // of each a moment after the client.
  for (int warm = 0; warm < 64; ++warm) ASSERT_TRUE(serves_health_within(10s));
  std::this_thread::sleep_for(300ms);

  // More connections than the service has descriptors left for.
  auto connections = open_connections(kServiceOpenFileLimit + 8);
  const std::vector<std::string> pauses = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                                           "160ms", "320ms", "640ms", "1s",   "1s"};
  for (const std::string& pause : pauses) {
    const auto line = service.error_line(5s);
    ASSERT_TRUE(line) << "no accept error line for the pause of " << pause;
    EXPECT_THAT(*line,
                ::testing::MatchesRegex(kTimestamp +
                                        "http: Accept error: accept tcp :8080: too many open "
                                        "files; retrying in " +
                                        pause));
  }
  // The connections it did accept are still served.
  connections.front()->send(request_bytes("GET", "/healthz"));
  const auto accepted = connections.front()->receive();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->body, "ok");
  const std::size_t exhausted_kib = service.resident_kib();

  connections.clear();
  const auto closed = Clock::now();
  EXPECT_TRUE(serves_health_within(10s));
  std::printf(
      "descriptors: %u connections against a limit of %u; %zu accept error lines; serving "
      "again %.2f s after they closed; service memory (VmRSS) %zu KiB idle, %zu KiB "
      "exhausted\n",
      kServiceOpenFileLimit + 8, kServiceOpenFileLimit, pauses.size(), seconds_since(closed),
      idle_kib, exhausted_kib);
}

}  // namespace
}  // namespace greeter::testing

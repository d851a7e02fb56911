// How the process stops, as an operator and systemd see it: the signals, what happens to the
// connections and requests open at the time, the lines and the exit status. The service runner
// is the shipped program's assembly with its address and CAS server given, so that these run
// beside anything holding port 8080.
#include "tests/backend/service_fixture.hpp"
#include "tests/support/cas_bodies.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/fake_cas_server.hpp"
#include "tests/support/http_test_client.hpp"
#include "tests/support/redis_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace greeter::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

constexpr auto kDrainLimit = 10s;

// The service runner, started against a fake CAS server that signs in whoever brings a ticket,
// after `cas_delay`.
class StopTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_proxy_variables(); }

  void start_service(CannedAnswer validation = CannedAnswer{200, cas_success_body("alice")}) {
    cas_.on("/cas/serviceValidate", [validation](const SeenRequest&) { return validation; });
    service_ = std::make_unique<ChildProcess>(
        SERVICE_RUNNER, std::vector<std::string>{"127.0.0.1:0", cas_.base_url(), cas_.ca_file()});
    ASSERT_TRUE(service_->started());
    const auto line = service_->output_line(20s);
    ASSERT_TRUE(line && line->starts_with("listening on ")) << line.value_or("(nothing)");
    port_ = static_cast<unsigned short>(std::stoi(line->substr(line->rfind(':') + 1)));
    // The port opens before serving starts: an answer shows that the signals are taken.
    const auto health = greeter::testing::exchange(port_, request_bytes("GET", "/healthz"));
    ASSERT_TRUE(health && health->body == "ok");
  }

  void signal(int number) const { kill(service_->pid(), number); }

  // The next line of standard error, without its date and time.
  std::string next_line(std::chrono::milliseconds limit = 15s) const {
    const auto line = service_->error_line(limit);
    if (!line) return "(no line)";
    // "YYYY/MM/DD hh:mm:ss " comes first.
    return line->size() > 20 ? line->substr(20) : *line;
  }

  // Sends a sign-in with a ticket and waits until the CAS server has been asked about it.
  std::future<std::optional<ReceivedResponse>> sign_in_in_flight() {
    auto reply = std::async(std::launch::async, [port = port_] {
      // Longer than any stop, so that the browser never gives up first.
      TestConnection browser(port, 2 * kDrainLimit);
      browser.send(request_bytes("GET", "/?ticket=ST-slow"));
      return browser.receive();
    });
    const auto deadline = Clock::now() + 10s;
    while (cas_.requests().empty() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(cas_.requests().empty()) << "the validation did not start";
    return reply;
  }

  bool connection_refused() const {
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    boost::system::error_code error;
    socket.connect({boost::asio::ip::address_v4::loopback(), port_}, error);
    return error == boost::asio::error::connection_refused;
  }

  FakeCasServer cas_;
  std::unique_ptr<ChildProcess> service_;
  unsigned short port_ = 0;
};

TEST_F(StopTest, SignInInFlightIsAnsweredWithConnectionCloseAndNewConnectionsAreRefused) {
  start_service(CannedAnswer{200, cas_success_body("alice"), {}, false, 2s});
  auto reply = sign_in_in_flight();
  const auto signalled = Clock::now();
  signal(SIGTERM);
  EXPECT_EQ(next_line(), "stopping on SIGTERM");
  EXPECT_TRUE(connection_refused());

  const auto response = reply.get();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200u);
  EXPECT_EQ(response->body, "hello, alice\n");
  EXPECT_EQ(response->header("Connection"), "close");
  EXPECT_EQ(service_->exit_status(kDrainLimit), 0);
  const auto took = Clock::now() - signalled;
  EXPECT_LT(took, kDrainLimit);
  EXPECT_EQ(next_line(), "stopped");
  RecordProperty("stop_ms", std::to_string(took / 1ms));
}

// A request whose bytes were arriving when the stop began: the rest still comes after the signal.
struct ArrivingRequest {
  std::string name;
  std::string before_signal;
  std::string after_signal;
  unsigned status;
};

void PrintTo(const ArrivingRequest& row, std::ostream* out) {
  *out << row.name;
}

class ArrivingRequestTest : public StopTest,
                            public ::testing::WithParamInterface<ArrivingRequest> {};

TEST_P(ArrivingRequestTest, IsAnsweredWithConnectionClose) {
  const ArrivingRequest& row = GetParam();
  start_service();
  TestConnection connection(port_);
  connection.send(row.before_signal);
  // Read by the server before the signal.
  std::this_thread::sleep_for(200ms);
  signal(SIGTERM);
  EXPECT_EQ(next_line(), "stopping on SIGTERM");
  connection.send(row.after_signal);
  const auto response = connection.receive();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, row.status);
  EXPECT_EQ(response->header("Connection"), "close");
  EXPECT_TRUE(connection.closed_by_server());
  EXPECT_EQ(service_->exit_status(kDrainLimit), 0);
  EXPECT_EQ(next_line(), "stopped");
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ArrivingRequestTest,
    ::testing::Values(
        ArrivingRequest{"HalfHeader", "GET /healthz HTTP/1.1\r\nHo", "st: a\r\n\r\n", 200},
        // The gate reads a form's body to see whether it is a logout notice.
        ArrivingRequest{"HalfFormBody",
                        "POST / HTTP/1.1\r\nHost: a\r\nContent-Type: "
                        "application/x-www-form-urlencoded\r\nContent-Length: 7\r\n\r\na=",
                        "b&c=d", 302}),
    [](const auto& row) { return row.param.name; });

// A CAS server that never answers and a store that does not either: the drain limit ends the
// stop, and the last line says what it cut.
TEST_F(StopTest, WhatOutlastsTheDrainLimitIsCutAndCounted) {
  RedisServer redis;
  ASSERT_TRUE(redis.running());
  ScopedVariable store("CAS_SESSION_STORE",
                       ("redis://127.0.0.1:" + std::to_string(redis.port())).c_str());
  start_service(CannedAnswer{200, "", {}, false, 0ms, Delivery::silent});
  auto reply = sign_in_in_flight();
  redis.freeze();
  const auto notice = greeter::testing::exchange(port_, logout_notice_bytes("ST-kept"));
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->status, 500u);
  EXPECT_THAT(next_line(), HasSubstr("unreachable"));

  const auto signalled = Clock::now();
  signal(SIGTERM);
  EXPECT_EQ(next_line(), "stopping on SIGTERM");
  EXPECT_EQ(service_->exit_status(kDrainLimit + 2s), 0);
  const auto took = Clock::now() - signalled;
  EXPECT_GE(took, kDrainLimit - 100ms);
  EXPECT_LT(took, kDrainLimit + 1s);
  EXPECT_EQ(next_line(), "stopped; 1 request and 1 removal cut by the drain limit");
  RecordProperty("stop_ms", std::to_string(took / 1ms));
  reply.wait();
}

TEST_F(StopTest, IdleKeepAliveConnectionsAreClosedAtOnce) {
  start_service();
  constexpr int kIdle = 50;
  std::vector<std::unique_ptr<TestConnection>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<TestConnection>(port_, 2s));
    idle.back()->send(request_bytes("GET", "/healthz"));
    const auto response = idle.back()->receive();
    ASSERT_TRUE(response && response->body == "ok");
  }
  const auto signalled = Clock::now();
  signal(SIGTERM);
  int closed = 0;
  for (auto& connection : idle) closed += connection->closed_by_server() ? 1 : 0;
  const auto took = Clock::now() - signalled;
  EXPECT_EQ(closed, kIdle);
  EXPECT_LT(took, 1s);
  EXPECT_EQ(service_->exit_status(kDrainLimit), 0);
  EXPECT_EQ(next_line(), "stopping on SIGTERM");
  EXPECT_EQ(next_line(), "stopped");
  RecordProperty("idle_closed_ms", std::to_string(took / 1ms));
}

TEST_F(StopTest, SecondStopSignalEndsTheProcessAtOnce) {
  start_service(CannedAnswer{200, "", {}, false, 0ms, Delivery::silent});
  auto reply = sign_in_in_flight();
  signal(SIGTERM);
  EXPECT_EQ(next_line(), "stopping on SIGTERM");
  const auto signalled = Clock::now();
  signal(SIGTERM);
  EXPECT_EQ(service_->exit_status(2s), 1);
  EXPECT_LT(Clock::now() - signalled, 1s);
  EXPECT_EQ(next_line(), "stopped at once on a second SIGTERM");
  EXPECT_FALSE(reply.get());
}

TEST_F(StopTest, HangUpIsLoggedAndIgnored) {
  start_service();
  signal(SIGHUP);
  EXPECT_EQ(next_line(), "SIGHUP ignored: there is nothing to reload");
  const auto health = greeter::testing::exchange(port_, request_bytes("GET", "/healthz"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "ok");
  EXPECT_FALSE(service_->has_exited());
  signal(SIGINT);
  EXPECT_EQ(service_->exit_status(kDrainLimit), 0);
  EXPECT_EQ(next_line(), "stopping on SIGINT");
  EXPECT_EQ(next_line(), "stopped");
}

// systemd's notification socket, as a unit of Type=notify gets it.
class NotifySocket {
 public:
  NotifySocket() : path_("/tmp/greeter-notify-" + std::to_string(getpid())) {
    unlink(path_.c_str());
    descriptor_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    bound_ = bind(descriptor_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() {
    close(descriptor_);
    unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }

  std::string next_message(std::chrono::milliseconds limit) const {
    pollfd readable{descriptor_, POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(limit.count())) <= 0) return "(nothing)";
    char message[256];
    const ssize_t got = recv(descriptor_, message, sizeof message, 0);
    return got > 0 ? std::string(message, static_cast<std::size_t>(got)) : "(nothing)";
  }

 private:
  std::string path_;
  int descriptor_ = -1;
  bool bound_ = false;
};

TEST_F(StopTest, TellsSystemdWhenReadyAndWhenStopping) {
  NotifySocket systemd;
  ASSERT_TRUE(systemd.bound());
  ScopedVariable notify("NOTIFY_SOCKET", systemd.path().c_str());
  start_service();
  EXPECT_EQ(systemd.next_message(10s), "READY=1");
  signal(SIGTERM);
  EXPECT_EQ(systemd.next_message(10s), "STOPPING=1");
  EXPECT_EQ(service_->exit_status(kDrainLimit), 0);
}

// A logout notice met a Redis that did not answer: its removal waits in the queue. Redis comes
// back while the service stops, and the removal is made before the process ends.
TEST_F(StopTest, RemovalQueuedWhileTheStoreWasDownIsMadeAtTheStop) {
  RedisServer redis;
  ASSERT_TRUE(redis.running());
  ScopedVariable store("CAS_SESSION_STORE",
                       ("redis://127.0.0.1:" + std::to_string(redis.port())).c_str());
  start_service();
  const auto signed_in =
      greeter::testing::exchange(port_, request_bytes("GET", "/?ticket=ST-gone"));
  ASSERT_TRUE(signed_in);
  ASSERT_EQ(signed_in->body, "hello, alice\n");
  // The one session there is; signed in, its value is the ticket's digest, ":" and the user.
  std::string session = redis.command({"KEYS", "greeter:session:*"});
  if (!session.empty() && session.back() == '\n') session.pop_back();
  ASSERT_THAT(session, ::testing::StartsWith("greeter:session:"));
  ASSERT_THAT(redis.command({"GET", session}), ::testing::EndsWith(":alice"));

  redis.freeze();
  const auto notice = greeter::testing::exchange(port_, logout_notice_bytes("ST-gone"));
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->status, 500u);
  // Notices come from anyone: no address of the store in the answer.
  EXPECT_EQ(notice->body, "the session store is unavailable\n");
  EXPECT_THAT(notice->body, Not(HasSubstr(std::to_string(redis.port()))));
  EXPECT_THAT(next_line(), HasSubstr("unreachable"));

  signal(SIGTERM);
  EXPECT_EQ(next_line(), "stopping on SIGTERM");
  std::this_thread::sleep_for(500ms);
  redis.thaw();
  EXPECT_EQ(service_->exit_status(kDrainLimit + 2s), 0);
  // Logged out: the digest and "!".
  EXPECT_THAT(redis.command({"GET", session}), ::testing::EndsWith("!"));
  std::vector<std::string> rest;
  for (std::string line = next_line(1s); line != "(no line)"; line = next_line(1s)) {
    rest.push_back(line);
  }
  EXPECT_THAT(rest, ::testing::Contains("stopped")) << ::testing::PrintToString(rest);
}

}  // namespace

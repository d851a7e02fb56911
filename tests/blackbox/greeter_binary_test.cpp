// The built executable as an operator sees it: its standard error and exit status.
#include "tests/support/environment.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr const char* kTimestamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

struct Process {
  pid_t pid = -1;
  int standard_error = -1;
};

Process start(std::vector<std::string> arguments, const char* binary = GREETER_BINARY) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_ends[1], 2);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary));
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    execv(binary, argv.data());
    _exit(127);
  }
  close(pipe_ends[1]);
  return {pid, pipe_ends[0]};
}

// Standard error until `lines` line feeds arrived, the pipe closed, or the time passed.
std::string read_lines(int descriptor, int lines, std::chrono::milliseconds limit) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::count(text.begin(), text.end(), '\n') < lines) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd wait{descriptor, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[512];
    const ssize_t got = read(descriptor, chunk, sizeof chunk);
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return text;
}

int wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(10'000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -2;
}

// Runs the binary without arguments and expects the start-up line, then the fatal line
// (a pattern), then exit status 1; gives back all it wrote.
std::string expect_fatal_start(const std::string& fatal_line, const char* binary = GREETER_BINARY) {
  Process process = start({}, binary);
  EXPECT_GT(process.pid, 0);
  if (process.pid <= 0) return "";
  const std::string output = read_lines(process.standard_error, 2, std::chrono::seconds(10));
  EXPECT_EQ(wait_for_exit(process.pid, std::chrono::seconds(10)), 1);
  close(process.standard_error);
  EXPECT_THAT(output, MatchesRegex(std::string(kTimestamp) + "listening on :8080\n" + kTimestamp +
                                   fatal_line + "\n"));
  return output;
}

TEST(GreeterBinary, WritesTheStartUpLineAndIgnoresArguments) {
  Process process = start({"--port", "9999", "anything"});
  ASSERT_GT(process.pid, 0);
  const std::string first = read_lines(process.standard_error, 1, std::chrono::seconds(10));
  kill(process.pid, SIGTERM);
  wait_for_exit(process.pid, std::chrono::seconds(10));
  close(process.standard_error);
  EXPECT_THAT(first, MatchesRegex(std::string(kTimestamp) + "listening on :8080\n.*"));
}

TEST(GreeterBinary, PortTakenGivesTheFatalLineAndExitStatusOne) {
  namespace asio = boost::asio;
  asio::io_context context;
  asio::ip::tcp::acceptor holder(context);
  boost::system::error_code error;
  holder.open(asio::ip::tcp::v6(), error);
  if (!error) holder.set_option(asio::ip::v6_only(false), error);
  if (!error) holder.bind({asio::ip::address_v6::any(), 8080}, error);
  if (!error) holder.listen(16, error);
  // Someone else holding the port serves this test just as well.

  expect_fatal_start("listen tcp :8080: bind: address already in use");
}

// A deployment builds its own CAS base URL in: one that does not parse stops the service at
// start, the way a taken port does, and the line says which setting and why.
TEST(GreeterBinary, BuiltInCasUrlThatDoesNotParseGivesTheFatalLineAndExitStatusOne) {
  expect_fatal_start(
      R"(CAS_BASE_URL: parse "https://cas%zz\.example/cas": invalid URL escape "%zz")",
      BAD_CAS_URL_BINARY);
}

// A variable whose value it cannot use stops it the way a taken port does: a session store that
// does not parse or answer, an admin address that does not parse or is taken. The password in the
// variable shows nowhere.
struct VariableCase {
  std::string name;
  std::string variable;
  // "{port}": a loopback port that nothing listens on, bound by the test; "{taken}": one the test
  // listens on.
  std::string value;
  std::string fatal_line;
};

void PrintTo(const VariableCase& row, std::ostream* out) {
  *out << row.name;
}

class VariableStartUpTest : public ::testing::TestWithParam<VariableCase> {};

TEST_P(VariableStartUpTest, GivesTheFatalLineWithoutThePasswordAndExitStatusOne) {
  namespace asio = boost::asio;
  // Bound but not listening: connections to it are refused, and no one else can take it.
  asio::io_context context;
  asio::ip::tcp::acceptor closed(context, asio::ip::tcp::v4());
  closed.bind({asio::ip::address_v4::loopback(), 0});
  // Listening: another listener cannot bind it.
  asio::ip::tcp::acceptor taken(context, {asio::ip::address_v4::loopback(), 0});
  const std::string port = std::to_string(closed.local_endpoint().port());
  const std::string taken_port = std::to_string(taken.local_endpoint().port());
  const auto with_port = [&](std::string text) {
    for (auto at = text.find("{port}"); at != std::string::npos; at = text.find("{port}")) {
      text.replace(at, 6, port);
    }
    for (auto at = text.find("{taken}"); at != std::string::npos; at = text.find("{taken}")) {
      text.replace(at, 7, taken_port);
    }
    return text;
  };

  const VariableCase& row = GetParam();
  const std::string value = with_port(row.value);
  greeter::testing::ScopedVariable variable(row.variable, value.c_str());
  EXPECT_THAT(expect_fatal_start(with_port(row.fatal_line)), Not(HasSubstr("s3cret")));
}

constexpr const char* kWantAdminAddress = R"( \(want host:port, such as 127\.0\.0\.1:9180\))";

INSTANTIATE_TEST_SUITE_P(
    Variables, VariableStartUpTest,
    ::testing::Values(
        VariableCase{"UnreachableStore", "CAS_SESSION_STORE", "redis://:s3cret@127.0.0.1:{port}/2",
                     "session store: redis 127.0.0.1:{port}: connection refused"},
        VariableCase{"UnreachableSentinel", "CAS_SESSION_STORE",
                     "redis-sentinel://:s3cret@127.0.0.1:{port}/main/2",
                     "session store: redis-sentinel 127.0.0.1:{port}/main: sentinel "
                     "127.0.0.1:{port}: connection refused"},
        VariableCase{"MalformedStore", "CAS_SESSION_STORE", "redis://:s3cret@127.0.0.1:s3cret",
                     "session store: CAS_SESSION_STORE: the port must be a number from 1 to "
                     "65535"},
        VariableCase{
            "AdminAddressWithoutPort", "GREETER_ADMIN_ADDRESS", "127.0.0.1",
            std::string("GREETER_ADMIN_ADDRESS: invalid listen address") + kWantAdminAddress},
        VariableCase{"AdminAddressWithAHostName", "GREETER_ADMIN_ADDRESS", "localhost:9180",
                     std::string("GREETER_ADMIN_ADDRESS: the host is not an IP address") +
                         kWantAdminAddress},
        // Every interface would be the public network's too.
        VariableCase{"AdminAddressWithoutHost", "GREETER_ADMIN_ADDRESS", ":9180",
                     std::string("GREETER_ADMIN_ADDRESS: the host is missing") + kWantAdminAddress},
        VariableCase{"AdminPortTaken", "GREETER_ADMIN_ADDRESS", "127.0.0.1:{taken}",
                     "admin listener: listen tcp 127\\.0\\.0\\.1:{taken}: bind: address "
                     "already in use"}),
    [](const auto& row) { return row.param.name; });

}  // namespace

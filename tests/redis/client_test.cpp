// The Redis client against a real redis-server: replies of every kind, pipelining from
// several threads, the start-up check, the time limit, and a server that goes away.
#include "redis/client.hpp"
#include "tests/redis/run_command.hpp"
#include "tests/support/redis_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace greeter::redis {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using Kind = Reply::Kind;

ClientSettings settings_for(const testing::RedisServer& server) {
  ClientSettings settings;
  settings.server = server.address();
  return settings;
}

class RedisClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.running()); }

  Reply send_now(std::vector<std::string> arguments) {
    return run(context_, send(client_, std::move(arguments)));
  }

  // Sends until a command works again, as a reconnecting client does after a pause.
  bool works_again_within(std::chrono::seconds limit, Client* client = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (run(context_, send(client ? *client : client_, {"PING"})).is_status("PONG")) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  testing::RedisServer server_;
  asio::io_context context_;
  Client client_{settings_for(server_)};
};

struct ReplyCase {
  std::string name;
  std::vector<std::string> command;
  Kind kind;
  std::string text;
  long long integer = 0;
};

void PrintTo(const ReplyCase& row, std::ostream* out) {
  *out << row.name;
}

class ReplyKindTest : public RedisClientTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyKindTest, EachKindOfReplyArrivesIntact) {
  const std::string odd_bytes("\0\r\n\xff$*-+ \x01", 11);
  ASSERT_TRUE(send_now({"SET", "odd", odd_bytes}).is_status("OK"));
  ASSERT_TRUE(send_now({"SET", "empty", ""}).is_status("OK"));
  const ReplyCase& row = GetParam();
  const Reply reply = send_now(row.command);
  EXPECT_EQ(reply.kind, row.kind) << reply.text;
  EXPECT_EQ(reply.text, row.text == "{odd}" ? odd_bytes : row.text);
  EXPECT_EQ(reply.integer, row.integer);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyKindTest,
    ::testing::Values(
        ReplyCase{"BinaryString", {"GET", "odd"}, Kind::string, "{odd}"},
        ReplyCase{"EmptyStringIsNotNil", {"GET", "empty"}, Kind::string, ""},
        ReplyCase{"MissingKeyIsNil", {"GET", "missing"}, Kind::nil, ""},
        ReplyCase{"Status", {"PING"}, Kind::status, "PONG"},
        ReplyCase{"Integer", {"EXISTS", "odd", "empty", "missing"}, Kind::integer, "", 2},
        ReplyCase{"Error",
                  {"LPUSH", "odd", "x"},
                  Kind::error,
                  "WRONGTYPE Operation against a key holding the wrong kind of value"},
        ReplyCase{"UnknownCommandIsAnError",
                  {"NO-SUCH-COMMAND"},
                  Kind::error,
                  "ERR unknown command 'NO-SUCH-COMMAND', with args beginning with: "}),
    [](const auto& row) { return row.param.name; });

TEST_F(RedisClientTest, ArraysKeepTheirElementsInOrder) {
  ASSERT_TRUE(send_now({"SET", "a", "1"}).is_status("OK"));
  const Reply reply = send_now({"MGET", "a", "missing", "a"});
  ASSERT_EQ(reply.kind, Kind::array);
  ASSERT_EQ(reply.elements.size(), 3u);
  EXPECT_EQ(reply.elements[0].text, "1");
  EXPECT_EQ(reply.elements[1].kind, Kind::nil);
  EXPECT_EQ(reply.elements[2].text, "1");
}

// Every thread runs its own context, as the service's I/O threads do; each reply must be
// the one for its own command, however the pipelines interleave on the server.
TEST_F(RedisClientTest, PipelinedCommandsFromSeveralThreadsGetTheirOwnReplies) {
  constexpr int kThreads = 3;
  constexpr int kCommandsEach = 300;
  std::array<int, kThreads> mismatches{};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      asio::io_context context;
      int answered = 0;
      for (int n = 0; n < kCommandsEach; ++n) {
        const std::string payload = std::to_string(t) + "-" + std::to_string(n);
        asio::co_spawn(context, send(client_, {"ECHO", payload}),
                       [&, payload](std::exception_ptr, Reply reply) {
                         if (reply.text != payload) ++mismatches[t];
                         if (++answered == kCommandsEach) context.stop();
                       });
      }
      context.run_for(30s);
      EXPECT_EQ(answered, kCommandsEach);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_THAT(mismatches, ::testing::Each(0));
}

// Commands queued in one turn are written as they come, as far as the socket takes them: a
// burst larger than the socket takes at once leaves a command half written, whose rest must go
// out before anything else and whose reply is still its own.
TEST_F(RedisClientTest, BurstLargerThanTheSocketTakesArrivesWhole) {
  ASSERT_TRUE(send_now({"PING"}).is_status("PONG"));
  constexpr int kCommands = 400;
  const auto value_of = [](int n) {
    return std::string(15000 + n, static_cast<char>('a' + n % 26));
  };
  std::vector<std::string> answers(kCommands);
  int answered = 0;
  for (int n = 0; n < kCommands; ++n) {
    asio::co_spawn(context_, send(client_, {"ECHO", value_of(n)}),
                   [&, n](std::exception_ptr, Reply reply) {
                     answers[n] = std::move(reply.text);
                     ++answered;
                   });
  }
  context_.restart();
  while (answered < kCommands && context_.run_one_for(10s) != 0) {
  }
  ASSERT_EQ(answered, kCommands);
  for (int n = 0; n < kCommands; ++n) {
    EXPECT_EQ(answers[n].size(), value_of(n).size()) << "command " << n;
    EXPECT_TRUE(answers[n] == value_of(n)) << "command " << n;
  }
}

// Short commands are not queued behind a line of long ones: each batch takes what is short
// and one long command at most, so the short one is answered before the second long one.
TEST_F(RedisClientTest, ShortCommandWaitsForOneLongCommandAtMost) {
  ASSERT_TRUE(send_now({"PING"}).is_status("PONG"));
  constexpr int kLong = 4;
  const std::string value(8 << 20, 'x');
  std::vector<std::string> answered;
  for (int n = 0; n < kLong; ++n) {
    asio::co_spawn(context_, send(client_, {"SET", "long-" + std::to_string(n), value}),
                   [&answered](std::exception_ptr, Reply reply) {
                     answered.push_back(reply.is_status("OK") ? "long" : "failed: " + reply.text);
                   });
  }
  asio::co_spawn(context_, send(client_, {"PING"}), [&answered](std::exception_ptr, Reply reply) {
    answered.push_back(reply.is_status("PONG") ? "short" : "failed: " + reply.text);
  });
  context_.restart();
  while (answered.size() < kLong + 1 && context_.run_one_for(10s) != 0) {
  }
  ASSERT_EQ(answered.size(), kLong + 1u);
  const auto short_at = std::find(answered.begin(), answered.end(), "short") - answered.begin();
  EXPECT_LE(short_at, 1) << ::testing::PrintToString(answered);
  EXPECT_EQ(std::count(answered.begin(), answered.end(), "long"), kLong)
      << ::testing::PrintToString(answered);
}

// Contexts come and go (the new one may even sit where the old one was); the client must
// never reach for a connection of a context that is gone.
TEST_F(RedisClientTest, ContextsThatComeAndGoGetConnectionsOfTheirOwn) {
  for (int round = 0; round < 5; ++round) {
    asio::io_context passing;
    EXPECT_TRUE(run(passing, send(client_, {"PING"})).is_status("PONG")) << round;
  }
  EXPECT_TRUE(send_now({"PING"}).is_status("PONG"));
}

TEST_F(RedisClientTest, ClientMayGoBeforeItsContext) {
  asio::io_context context;
  {
    Client short_lived(settings_for(server_));
    EXPECT_TRUE(run(context, send(short_lived, {"PING"})).is_status("PONG"));
  }
  // Its connection left nothing behind: the context runs out of work.
  context.restart();
  context.run_for(5s);
  EXPECT_TRUE(context.stopped());
}

TEST_F(RedisClientTest, HostNamesAreLookedUp) {
  ClientSettings settings = settings_for(server_);
  settings.server.host = "localhost";
  Client by_name(settings);
  EXPECT_TRUE(run(context_, send(by_name, {"PING"})).is_status("PONG"));
}

TEST_F(RedisClientTest, StoppedServerFailsCommandsAndIsReachedAgainOnceBack) {
  ASSERT_TRUE(send_now({"SET", "k", "v"}).is_status("OK"));
  server_.stop();
  EXPECT_EQ(send_now({"GET", "k"}).kind, Kind::failed);
  EXPECT_EQ(send_now({"GET", "k"}).kind, Kind::failed);
  server_.start();
  EXPECT_TRUE(works_again_within(10s));
  // Writes to a server that went away fail on their own: the process's SIGPIPE handling
  // stays as it was.
  struct sigaction current {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_DFL);
}

// A server closes connections it finds idle; the next command must not fail for it.
TEST_F(RedisClientTest, ConnectionTheServerClosedIsMadeAgainWithoutPause) {
  ASSERT_TRUE(send_now({"PING"}).is_status("PONG"));
  ASSERT_EQ(server_.command({"CLIENT", "KILL", "TYPE", "normal"}), "1");
  context_.restart();
  context_.run_for(50ms);  // less than the first pause between failed attempts
  EXPECT_TRUE(send_now({"PING"}).is_status("PONG"));
}

TEST_F(RedisClientTest, CommandWithoutAnAnswerFailsAtTheTimeLimit) {
  ClientSettings settings = settings_for(server_);
  settings.time_limit = 300ms;
  Client client(settings);
  // Connected first; on a loaded machine (or under a sanitizer) connecting alone may take longer
  // than the limit, so a few tries.
  bool connected = false;
  for (int attempt = 0; attempt < 10 && !connected; ++attempt) {
    connected = run(context_, send(client, {"PING"})).is_status("PONG");
  }
  ASSERT_TRUE(connected);

  ASSERT_EQ(server_.command({"CLIENT", "PAUSE", "1500"}), "OK");
  const auto start = std::chrono::steady_clock::now();
  const Reply reply = run(context_, send(client, {"GET", "k"}));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply.kind, Kind::failed);
  EXPECT_EQ(reply.text, "no answer within 300 ms");
  EXPECT_GE(waited, 290ms);
  EXPECT_LT(waited, 1400ms);  // not held until the pause ends
}

// Probes find a server that vanished without a word while the connection sat idle.
TEST_F(RedisClientTest, ConnectionProbesWithKeepAlive) {
  ASSERT_TRUE(send_now({"PING"}).is_status("PONG"));
  int to_server = 0;
  int probing = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int descriptor = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != server_.port()) {
      continue;
    }
    ++to_server;
    int on = 0;
    socklen_t size = sizeof on;
    if (getsockopt(descriptor, SOL_SOCKET, SO_KEEPALIVE, &on, &size) == 0 && on != 0) ++probing;
  }
  EXPECT_EQ(to_server, 1);
  EXPECT_EQ(probing, 1);
}

// However many commands fail meanwhile, an outage is told once and its end once.
TEST_F(RedisClientTest, OutageAndItsEndAreToldOnceEach) {
  std::mutex mutex;
  std::vector<std::string> told;
  ClientSettings settings = settings_for(server_);
  settings.on_reachability_change = [&](bool reachable, std::string_view why) {
    std::lock_guard lock(mutex);
    told.push_back(reachable ? "back" : "unreachable: " + std::string(why));
  };
  Client client(settings);
  ASSERT_TRUE(run(context_, send(client, {"PING"})).is_status("PONG"));
  server_.stop();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(run(context_, send(client, {"GET", "k"})).kind, Kind::failed);
    context_.run_for(100ms);  // attempts to connect again meanwhile
  }
  server_.start();
  ASSERT_TRUE(works_again_within(10s, &client));
  EXPECT_TRUE(run(context_, send(client, {"PING"})).is_status("PONG"));
  std::lock_guard lock(mutex);
  // The reason depends on where the server's death caught the connection (refused, reset).
  EXPECT_THAT(told, ::testing::ElementsAre(::testing::StartsWith("unreachable: "), "back"));
}

struct CheckCase {
  std::string name;
  std::string server_password;
  std::string client_password;
  unsigned database;
  std::string expected;  // after "redis 127.0.0.1:<port>: "; empty: ready
};

void PrintTo(const CheckCase& row, std::ostream* out) {
  *out << row.name;
}

class CheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckTest, SaysWhyTheServerCannotBeUsed) {
  const CheckCase& row = GetParam();
  testing::RedisServer server(row.server_password);
  ASSERT_TRUE(server.running());
  ClientSettings settings;
  settings.server = server.address();
  settings.server.password = row.client_password;
  settings.server.database = row.database;
  Client client(settings);
  asio::io_context context;
  const std::optional<std::string> problem = run(context, client.check());
  if (row.expected.empty()) {
    EXPECT_EQ(problem, std::nullopt);
    return;
  }
  ASSERT_TRUE(problem);
  EXPECT_EQ(*problem, "redis 127.0.0.1:" + std::to_string(server.port()) + ": " + row.expected);
  EXPECT_THAT(*problem, Not(HasSubstr("s3cret")));  // every password in the table holds it
}

INSTANTIATE_TEST_SUITE_P(
    Checks, CheckTest,
    ::testing::Values(
        CheckCase{"Ready", "", "", 0, ""},
        CheckCase{"ReadyWithPasswordAndDatabase", "s3cret-word", "s3cret-word", 5, ""},
        CheckCase{"WrongPassword", "s3cret-word", "wrong-s3cret", 0, "authentication refused"},
        CheckCase{"PasswordTheServerDoesNotWant", "", "unwanted-s3cret", 0,
                  "authentication refused"},
        CheckCase{"MissingPassword", "s3cret-word", "", 0,
                  "unexpected answer to PING: NOAUTH Authentication required."},
        CheckCase{"DatabaseOutOfRange", "", "", 99, "select 99: ERR DB index is out of range"}),
    [](const auto& row) { return row.param.name; });

TEST(RedisCheckTest, ClosedPortIsConnectionRefused) {
  unsigned short port = 0;
  {
    testing::RedisServer server;
    ASSERT_TRUE(server.running());
    port = server.port();
  }
  ClientSettings settings;
  settings.server.host = "127.0.0.1";
  settings.server.port = port;
  Client client(settings);
  asio::io_context context;
  EXPECT_EQ(run(context, client.check()),
            "redis 127.0.0.1:" + std::to_string(port) + ": connection refused");
}

int open_descriptors() {
  const auto entries = std::filesystem::directory_iterator("/proc/self/fd");
  return static_cast<int>(std::distance(begin(entries), end(entries)));
}

// The check's connection goes with its context, even one destroyed while it waits.
TEST(RedisCheckTest, ContextDestroyedDuringTheCheckLeavesNoSocketOpen) {
  asio::io_context listening;
  // Takes connections into its backlog and never answers, so the check waits for replies.
  asio::ip::tcp::acceptor silent(listening, {asio::ip::make_address("127.0.0.1"), 0});
  ClientSettings settings;
  settings.server.host = "127.0.0.1";
  settings.server.port = silent.local_endpoint().port();
  const int before = open_descriptors();
  Client client(settings);
  {
    asio::io_context context;
    asio::co_spawn(context, client.check(), asio::detached);
    context.run_for(200ms);
    EXPECT_FALSE(context.stopped());  // still waiting for the server's answer
    EXPECT_GT(open_descriptors(), before);
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST(RedisDescribeTest, NamesHostAndPortButNeverThePassword) {
  EXPECT_EQ(describe(ServerAddress{"10.0.0.7", 6380, "secret", 2}), "redis 10.0.0.7:6380");
  EXPECT_EQ(describe(ServerAddress{"::1", 6379, "", 0}), "redis [::1]:6379");
  ServerAddress through_sentinels{"", 6379, "secret", 1};
  through_sentinels.sentinels = {{"10.0.0.8", 26379}, {"::1", 26380}};
  through_sentinels.service_name = "sessions";
  EXPECT_EQ(describe(through_sentinels), "redis-sentinel 10.0.0.8:26379,[::1]:26380/sessions");
}

}  // namespace
}  // namespace greeter::redis

// The client through Redis Sentinel, against redis-servers and redis-sentinels the tests
// start: it finds the primary, follows it when it moves (by hand or after a crash), and
// never writes to a replica.
#include "redis/client.hpp"
#include "tests/redis/run_command.hpp"
#include "tests/support/redis_server.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

namespace greeter::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Time for the sentinels' news to reach a client on a loaded machine.
constexpr auto kNewsTime = 500ms;

class SentinelFailoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(group_.running());
    settings_.server = group_.address();
    client_.emplace(settings_);
  }

  // Writes the key until a write is taken; how long that took, or nothing after `limit`.
  // A write in between may fail for want of a primary, but is never refused by a replica.
  std::optional<Clock::duration> write_until_taken(const std::string& key,
                                                   std::chrono::seconds limit) {
    // Measured from the promotion, which promoted_within saw half a second earlier.
    const auto start = Clock::now() - kNewsTime;
    while (Clock::now() - start < limit) {
      const Reply reply = run(context_, send(*client_, {"SET", key, "1"}));
      if (reply.is_status("OK")) return Clock::now() - start;
      EXPECT_EQ(reply.kind, Reply::Kind::failed) << reply.text;
      context_.run_for(50ms);  // lets the connection try again meanwhile
    }
    return std::nullopt;
  }

  // Waits for the sentinels to promote a replica while the client's context runs, as a
  // service's would, so the client hears their news when they announce it. (Until then
  // the old primary, if alive, takes writes that its demotion drops: Redis replicates
  // asynchronously.) The news reaches the client a moment after the sentinel answers.
  bool promoted_within(unsigned short old_port, std::chrono::seconds limit) {
    const auto start = Clock::now();
    while (!group_.promoted_from(old_port)) {
      if (Clock::now() - start > limit) return false;
      context_.run_for(50ms);
    }
    context_.run_for(kNewsTime);
    return true;
  }

  testing::RedisFailoverGroup group_;
  ClientSettings settings_;
  asio::io_context context_;
  std::optional<Client> client_;
};

TEST_F(SentinelFailoverTest, CheckFindsThePrimaryOrSaysWhyNot) {
  EXPECT_EQ(run(context_, client_->check()), std::nullopt);
  ClientSettings unknown = settings_;
  unknown.server.service_name = "elsewhere";
  Client client(unknown);
  const std::optional<std::string> problem = run(context_, client.check());
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->substr(0, problem->find(';')),
            describe(unknown.server) +
                ": sentinel 127.0.0.1:" + std::to_string(unknown.server.sentinels[0].port) +
                ": knows no primary named elsewhere");
}

// Within 10 s of the sentinels' promotion the client writes to the new primary: after a
// failover by hand (the old primary lives on as a replica) and after the primary crashed.
TEST_F(SentinelFailoverTest, FollowsThePrimaryWhenItMoves) {
  ASSERT_TRUE(run(context_, send(*client_, {"SET", "before", "1"})).is_status("OK"));
  EXPECT_EQ(group_.primary().command({"GET", "before"}), "1");

  ASSERT_TRUE(group_.fail_over_by_hand());
  ASSERT_TRUE(promoted_within(group_.primary().port(), 30s));
  const auto after_hand = write_until_taken("after-hand", 10s);
  ASSERT_TRUE(after_hand) << "still not written 10 s after the promotion";
  EXPECT_EQ(group_.replica().command({"GET", "after-hand"}), "1");

  const auto crashed = Clock::now();
  group_.replica().stop();
  ASSERT_TRUE(promoted_within(group_.replica().port(), 30s));
  const auto promoted = Clock::now();
  const auto after_crash = write_until_taken("after-crash", 10s);
  ASSERT_TRUE(after_crash) << "still not written 10 s after the promotion";
  EXPECT_EQ(group_.primary().command({"GET", "after-crash"}), "1");

  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  std::cout << "failover by hand: first write taken "
            << duration_cast<milliseconds>(*after_hand).count()
            << " ms after the promotion; crash: promoted after "
            << duration_cast<milliseconds>(promoted - crashed).count() << " ms, first write taken "
            << duration_cast<milliseconds>(*after_crash).count() << " ms after that\n";
}

TEST(RedisSentinelTest, CheckSaysWhyNoSentinelAnswered) {
  unsigned short closed[2] = {};
  for (unsigned short& port : closed) {
    testing::RedisServer gone;
    ASSERT_TRUE(gone.running());
    port = gone.port();
  }
  ClientSettings settings;
  settings.server.sentinels = {{"127.0.0.1", closed[0]}, {"127.0.0.1", closed[1]}};
  settings.server.service_name = "sessions";
  Client client(settings);
  asio::io_context context;
  const std::string first = "127.0.0.1:" + std::to_string(closed[0]);
  const std::string second = "127.0.0.1:" + std::to_string(closed[1]);
  EXPECT_EQ(run(context, client.check()),
            "redis-sentinel " + first + "," + second + "/sessions: sentinel " + first +
                ": connection refused; sentinel " + second + ": connection refused");
}

}  // namespace
}  // namespace greeter::redis

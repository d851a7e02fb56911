// What the service logs about its session store: with Redis, one line when the store
// becomes unreachable and one when it is back, however many requests meet the outage; in
// memory, nothing beyond the start-up and fatal lines (which main writes).
#include "tests/backend/service_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace greeter::testing {
namespace {

using namespace std::chrono_literals;

struct StoreLogCase {
  std::string name;
  bool in_redis;
};

void PrintTo(const StoreLogCase& row, std::ostream* out) {
  *out << row.name;
}

class StoreLogTest : public ServiceTest, public ::testing::WithParamInterface<StoreLogCase> {
 protected:
  void adjust_settings(backend::ServiceSettings& settings) override {
    settings.log = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    if (!GetParam().in_redis) return;
    redis_ = std::make_unique<RedisServer>();
    ASSERT_TRUE(redis_->running());
    settings.redis_sessions = redis_->address();
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // Greets the browser until a line says the store is back; false after the limit.
  bool told_back_within(const std::string& cookie, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      get("/", {"Cookie: " + cookie});
      for (const std::string& line : lines()) {
        if (line.ends_with("reachable again")) return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_P(StoreLogTest, OutageIsLoggedOnceAndItsEndOnce) {
  accept_tickets_for("alice");
  const std::string cookie = sign_in("ST-1");
  ASSERT_FALSE(cookie.empty());
  if (redis_) redis_->stop();
  for (int i = 0; i < 20; ++i) get("/", {"Cookie: " + cookie});
  if (!redis_) {
    EXPECT_THAT(lines(), ::testing::IsEmpty());
    return;
  }
  redis_->start();
  ASSERT_TRUE(told_back_within(cookie, 15s));
  const std::string store = "session store: redis 127.0.0.1:" + std::to_string(redis_->port());
  // The reason depends on where the server's death caught the connection (refused, reset).
  EXPECT_THAT(lines(), ::testing::ElementsAre(::testing::StartsWith(store + ": unreachable: "),
                                              store + ": reachable again"));
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreLogTest,
                         ::testing::Values(StoreLogCase{"InMemory", false},
                                           StoreLogCase{"InRedis", true}),
                         [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace greeter::testing

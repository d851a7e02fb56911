// Sessions kept in Redis through Sentinel outlive their primary: once the sentinels have
// promoted the replica, every browser signed in before the crash is greeted again, and
// until then it is asked to come back (503), never signed out or sent to the login.
#include "tests/backend/service_fixture.hpp"

#include <gtest/gtest.h>

#include <iostream>

namespace greeter::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class StoreFailoverTest : public ServiceTest {
 protected:
  void adjust_settings(backend::ServiceSettings& settings) override {
    ASSERT_TRUE(group_.running());
    settings.redis_sessions = group_.address();
  }

  bool greeted(const std::string& cookie) {
    const auto response = get("/", {"Cookie: " + cookie});
    if (!response) return false;
    // While the store switches, the browser is asked to come back, never signed out or sent
    // to the login.
    EXPECT_TRUE(response->status == 200 ||
                (response->status == 503 && response->header("Retry-After") == "1"))
        << "status " << response->status << " during the switch";
    for (const auto& [name, value] : response->headers) {
      EXPECT_FALSE(name == "Set-Cookie" && value.find("Max-Age=0") != std::string::npos)
          << "cookie expired during the switch: " << value;
    }
    return response->status == 200 && response->body == "hello, alice\n";
  }

  RedisFailoverGroup group_;
};

TEST_F(StoreFailoverTest, BrowsersSignedInBeforeTheCrashAreGreetedAfterThePromotion) {
  accept_tickets_for("alice");
  std::vector<std::string> cookies;
  for (int i = 0; i < 4; ++i) {
    cookies.push_back(sign_in("ST-" + std::to_string(i)));
    ASSERT_TRUE(greeted(cookies.back()));
  }
  std::this_thread::sleep_for(1s);  // the replica has its copy by then

  group_.primary().stop();
  // Requests while the sentinels decide: each is greeted or asked to come back.
  for (const std::string& cookie : cookies) greeted(cookie);
  ASSERT_TRUE(group_.wait_for_promotion(group_.primary().port(), 30s));
  const auto promoted = Clock::now();
  for (const std::string& cookie : cookies) {
    while (!greeted(cookie) && Clock::now() - promoted < 10s) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(greeted(cookie)) << "not greeted 10 s after the promotion";
  }
  std::cout
      << "every browser greeted again "
      << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - promoted).count()
      << " ms after the promotion\n";
}

}  // namespace
}  // namespace greeter::testing

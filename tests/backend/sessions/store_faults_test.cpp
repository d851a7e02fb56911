// A session store that stalls, is down, or is cut off from the service, with sessions in
// this process's memory (behind a store that fails on demand) or in a redis-server of the
// test's own (paused, stopped, or behind a relay that drops its connections), found directly
// or through a redis-sentinel. Whatever
// the fault: no valid session has its cookie expired, no logout is acknowledged that was
// not made, and every removal kept during the fault is made once the store is back.
#include "tests/backend/faulty_store.hpp"
#include "tests/backend/service_fixture.hpp"
#include "tests/support/tcp_relay.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace greeter::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Removals a fault may leave waiting: few, so that a test can fill the queue; an address's
// share is 2 of them.
constexpr std::size_t kQueueBound = 16;

enum class StoreKind { in_memory, in_redis, through_sentinel };

void PrintTo(StoreKind kind, std::ostream* out) {
  switch (kind) {
    case StoreKind::in_memory: *out << "InMemory"; return;
    case StoreKind::in_redis: *out << "InRedis"; return;
    case StoreKind::through_sentinel: *out << "ThroughSentinel"; return;
  }
}

std::string cookie_line(std::string_view pair) {
  return "Cookie: " + std::string(pair);
}

bool expires_a_cookie(const std::optional<ReceivedResponse>& response) {
  if (!response) return false;
  const auto cookies = response->header_values("Set-Cookie");
  return std::any_of(cookies.begin(), cookies.end(),
                     [](const std::string& line) { return line.ends_with("Max-Age=0"); });
}

class StoreFaultTest : public ::testing::TestWithParam<std::tuple<StoreFault, StoreKind>> {
 protected:
  StoreKind kind() const { return std::get<1>(GetParam()); }
  StoreFault fault() const { return std::get<0>(GetParam()); }

  void SetUp() override {
    backend::ServiceSettings settings = loopback_settings(cas_);
    settings.removals_waiting = kQueueBound;
    if (kind() != StoreKind::in_memory) {
      redis_ = std::make_unique<RedisServer>();
      ASSERT_TRUE(redis_->running());
      relay_ = std::make_unique<TcpRelay>(redis_->port());
      redis::ServerAddress through_relay = redis_->address();
      through_relay.port = relay_->port();
      settings.redis_sessions = through_relay;
    }
    if (kind() == StoreKind::through_sentinel) {
      // The sentinel knows the server by the relay's port, so the service is cut off with it.
      // Alone, it can never make up the quorum of two: the server stays the primary.
      sentinel_ = RedisServer::sentinel_for("greeter-sessions", relay_->port());
      ASSERT_TRUE(sentinel_->running());
      redis::ServerAddress through_sentinel{"", 6379, "", 0};
      through_sentinel.sentinels = {{"127.0.0.1", sentinel_->port()}};
      through_sentinel.service_name = "greeter-sessions";
      settings.redis_sessions = through_sentinel;
    }
    if (kind() == StoreKind::in_memory) {
      faulty_ = std::make_shared<FaultyStore>(sessions::make_in_memory_session_store());
      settings.session_store = faulty_;
    }
    service_ = std::make_unique<RunningService>(std::move(settings));
    ASSERT_TRUE(service_->listening());
    cas_.on("/cas/serviceValidate", [](const SeenRequest&) {
      return CannedAnswer{200, cas_success_body("alice")};
    });
  }

  void TearDown() override {
    if (redis_) redis_->thaw();  // a failed test must not leave it stopped
  }

  void begin(StoreFault fault) {
    if (faulty_) return faulty_->set_fault(fault);
    switch (fault) {
      case StoreFault::stall: redis_->freeze(); break;
      case StoreFault::outage:
        // Saved first, so that the server comes back with the sessions it had.
        ASSERT_EQ(redis_->command({"SAVE"}), "OK");
        redis_->stop();
        break;
      case StoreFault::cut: relay_->cut(true); break;
      case StoreFault::none: break;
    }
  }

  void end(StoreFault fault) {
    if (faulty_) return faulty_->set_fault(StoreFault::none);
    switch (fault) {
      case StoreFault::stall: redis_->thaw(); break;
      case StoreFault::outage: redis_->start(); break;
      case StoreFault::cut: relay_->cut(false); break;
      case StoreFault::none: break;
    }
  }

  std::optional<ReceivedResponse> get(std::string_view target,
                                      std::vector<std::string> header_lines = {}) {
    return exchange(service_->port(), request_bytes("GET", target, std::move(header_lines)));
  }

  // A fresh browser signed in with the ticket: its cookie pair, or "" if not greeted.
  std::string sign_in(std::string_view ticket) {
    const auto response = get("/?ticket=" + std::string(ticket));
    if (!response || response->status != 200) return "";
    return cookie_pair(response->header_values("Set-Cookie").back());
  }

  bool greeted(const std::optional<ReceivedResponse>& response) const {
    return response && response->status == 200 && response->body == "hello, alice\n";
  }

  bool sent_to_login(const std::optional<ReceivedResponse>& response) const {
    return response && response->status == 302 &&
           response->header("Location").starts_with(cas_.base_url() + "/login?");
  }

  // Asks until `done` holds for an answer, for at most a while; every answer along the way
  // is first shown to `each`.
  bool eventually(
      const std::string& browser,
      const std::function<bool(const std::optional<ReceivedResponse>&)>& done,
      const std::function<void(const std::optional<ReceivedResponse>&)>& each = [](const auto&) {
      }) {
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      const auto response = get("/", {cookie_line(browser)});
      each(response);
      if (done(response)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The whole story of one fault: three browsers signed in, then during the fault one is
  // greeted, one is logged out by a notice and one signs out; then the store comes back.
  void live_through(StoreFault fault) {
    const std::string kept = sign_in("ST-kept");
    const std::string noticed = sign_in("ST-noticed");
    const std::string leaving = sign_in("ST-leaving");
    ASSERT_FALSE(kept.empty() || noticed.empty() || leaving.empty());

    const std::size_t validations = cas_.requests().size();
    begin(fault);
    // Who the browser is cannot be known: asked to come back, never signed out, and the
    // ticket it brings is not spent on a validation.
    const auto greeting = get("/?ticket=ST-during", {cookie_line(kept)});
    ASSERT_TRUE(greeting);
    EXPECT_EQ(greeting->status, 503);
    EXPECT_EQ(greeting->header("Retry-After"), "1");
    EXPECT_FALSE(expires_a_cookie(greeting));
    EXPECT_EQ(cas_.requests().size(), validations);
    // The CAS server learns that the logout was not made (it is kept and made later).
    const auto notice = exchange(service_->port(), logout_notice_bytes("ST-noticed"));
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->status, 500);
    // Notices come from anyone: the store's address is for the log only.
    EXPECT_EQ(notice->body, "the session store is unavailable\n");
    // The browser that signs out leaves all the same.
    const auto signed_out = get("/logout", {cookie_line(leaving)});
    ASSERT_TRUE(signed_out);
    EXPECT_EQ(signed_out->status, 302);
    EXPECT_EQ(signed_out->header("Location"), cas_.base_url() + "/logout");
    EXPECT_THAT(signed_out->header_values("Set-Cookie"), ElementsAre(leaving + "; Max-Age=0"));
    // Health does not depend on the store.
    const auto health = get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body, "ok");
    end(fault);

    EXPECT_TRUE(eventually(
        kept, [this](const auto& response) { return greeted(response); },
        [this](const auto& response) {
          EXPECT_FALSE(expires_a_cookie(response));
          EXPECT_FALSE(sent_to_login(response));
        }))
        << "the kept browser is not greeted again";
    expect_logged_out(noticed, leaving);
  }

  // Once the store is back: the browser whose ticket a notice named is sent to sign in with
  // its cookie expired, and the one that signed out is sent to sign in.
  void expect_logged_out(const std::string& noticed, const std::string& leaving) {
    EXPECT_TRUE(eventually(noticed, [this](const auto& response) {
      return sent_to_login(response) && expires_a_cookie(response);
    })) << "the notice's removal was not made";
    EXPECT_TRUE(eventually(leaving, [this](const auto& response) {
      return sent_to_login(response) && !expires_a_cookie(response);
    })) << "the sign-out was not made";
  }

  FakeCasServer cas_;
  std::unique_ptr<RedisServer> redis_;     // in Redis only
  std::unique_ptr<TcpRelay> relay_;        // in Redis only: between the service and the server
  std::unique_ptr<RedisServer> sentinel_;  // through Sentinel only: names the relay's port
  std::shared_ptr<FaultyStore> faulty_;    // in memory only
  std::unique_ptr<RunningService> service_;
};

TEST_P(StoreFaultTest, SignsNobodyOutAndLosesNoLogout) {
  live_through(fault());
}

// Bogus notices from one address fill the queue during the fault, before real logouts come
// from another address: those are kept all the same, and made once the store is back.
class QueueFloodTest : public StoreFaultTest {};

TEST_P(QueueFloodTest, FloodFromOneAddressLeavesAnotherAddressLogoutsKept) {
  const std::string noticed = sign_in("ST-noticed");
  const std::string leaving = sign_in("ST-leaving");
  ASSERT_FALSE(noticed.empty() || leaving.empty());

  begin(fault());
  // One more than the queue holds, all sent before any is answered: a store that stalls
  // holds them for one time limit, not one each.
  std::vector<std::unique_ptr<TestConnection>> flood;
  for (std::size_t i = 0; i <= kQueueBound; ++i) {
    flood.push_back(std::make_unique<TestConnection>(service_->port(), 10s, "127.0.0.2"));
    flood.back()->send(logout_notice_bytes("ST-bogus-" + std::to_string(i)));
  }
  for (const auto& connection : flood) {
    const auto answer = connection->receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
  }
  const auto notice = exchange(service_->port(), logout_notice_bytes("ST-noticed"));
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->status, 500);
  // Kept, so the browser leaves, where a full queue would have answered 503.
  const auto signed_out = get("/logout", {cookie_line(leaving)});
  ASSERT_TRUE(signed_out);
  EXPECT_EQ(signed_out->status, 302);
  end(fault());
  expect_logged_out(noticed, leaving);
}

// Rows "<fault>_<store>".
INSTANTIATE_TEST_SUITE_P(
    Faults, QueueFloodTest,
    ::testing::Combine(::testing::Values(StoreFault::stall, StoreFault::outage),
                       ::testing::Values(StoreKind::in_memory, StoreKind::in_redis)),
    [](const auto& row) {
      return ::testing::PrintToString(std::get<0>(row.param)) + "_" +
             ::testing::PrintToString(std::get<1>(row.param));
    });

INSTANTIATE_TEST_SUITE_P(
    Faults, StoreFaultTest,
    ::testing::Combine(::testing::Values(StoreFault::stall, StoreFault::outage, StoreFault::cut),
                       ::testing::Values(StoreKind::in_memory, StoreKind::in_redis,
                                         StoreKind::through_sentinel)),
    [](const auto& row) {
      return ::testing::PrintToString(std::get<0>(row.param)) + "_" +
             ::testing::PrintToString(std::get<1>(row.param));
    });

}  // namespace
}  // namespace greeter::testing

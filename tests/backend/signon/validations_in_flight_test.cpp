// Ticket validations in flight, over real sockets: beyond their bound, or beyond its address's
// share, a sign-in is answered 503 without asking the CAS server, and a browser that hangs up
// gives its validation back.
#include "tests/backend/service_fixture.hpp"
#include "tests/support/environment.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace greeter::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBound = 2;

class ValidationsInFlightTest : public ServiceTest {
 protected:
  void adjust_settings(backend::ServiceSettings& settings) override {
    clear_proxy_variables();
    settings.validations_in_flight = kBound;
    // The test's browsers all connect from loopback; a header of theirs names their address.
    settings.client_address = [](const http::Request& request) {
      return request.first_header("X-Test-Client").value_or("");
    };
  }

  void SetUp() override {
    ServiceTest::SetUp();
    // Tickets named "ST-silent..." meet a CAS server that never answers; others sign in alice.
    cas_.on("/cas/serviceValidate", [](const SeenRequest& request) {
      if (request.query.find("ticket=ST-silent") != std::string::npos) {
        return CannedAnswer{.delivery = Delivery::silent};
      }
      return CannedAnswer{200, cas_success_body("alice")};
    });
  }

  // A browser whose sign-in the CAS server holds, until the browser is destroyed.
  std::unique_ptr<TestConnection> held_sign_in(std::string_view ticket,
                                               std::vector<std::string> header_lines = {}) {
    auto browser = std::make_unique<TestConnection>(port());
    browser->send(request_bytes("GET", "/?ticket=" + std::string(ticket), header_lines));
    return browser;
  }

  // Waits, a bounded time, until the condition holds; returns whether it did.
  template <class Condition>
  static bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    return condition();
  }
};

void expect_busy_answer(const std::optional<ReceivedResponse>& response) {
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 503u);
  EXPECT_EQ(response->header("Retry-After"), "1");
  EXPECT_EQ(response->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response->header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(response->body, "too many sign-ins at once, try again shortly\n");
}

TEST_F(ValidationsInFlightTest, SignInBeyondTheBoundIsAnswered503WithoutValidating) {
  const auto first = held_sign_in("ST-silent-1");
  ASSERT_TRUE(eventually([this] { return validations() == 1; }));

  const auto under = get("/?ticket=ST-under");  // the second of two allowed
  ASSERT_TRUE(under);
  EXPECT_EQ(under->body, "hello, alice\n");

  const auto second = held_sign_in("ST-silent-2");
  ASSERT_TRUE(eventually([this] { return validations() == 3; }));
  const auto over = get("/?ticket=ST-over");
  expect_busy_answer(over);
  EXPECT_EQ(validations(), 3u);  // the CAS server never heard of ST-over

  // Everything else is served as usual meanwhile.
  const auto health = get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "ok");
}

TEST_F(ValidationsInFlightTest, AddressOverItsShareIs503WhileAnotherAddressSignsIn) {
  // Half the bound each, once both have asked.
  const std::vector<std::string> crowd = {"X-Test-Client: 192.0.2.1"};
  const std::vector<std::string> other = {"X-Test-Client: 198.51.100.7"};
  const auto held = held_sign_in("ST-silent-1", crowd);
  ASSERT_TRUE(eventually([this] { return validations() == 1; }));

  const auto signed_in = get("/?ticket=ST-other-1", other);
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(signed_in->body, "hello, alice\n");
  expect_busy_answer(get("/?ticket=ST-crowd-2", crowd));
  EXPECT_EQ(validations(), 2u);  // the CAS server never heard of ST-crowd-2

  const auto again = get("/?ticket=ST-other-2", other);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "hello, alice\n");
}

TEST_F(ValidationsInFlightTest, BrowserThatHangsUpReleasesItsCasConnectionAndItsPlace) {
  auto first = held_sign_in("ST-silent-1");
  const auto second = held_sign_in("ST-silent-2");
  ASSERT_TRUE(eventually([this] { return validations() == kBound; }));
  ASSERT_EQ(cas_.open_connections(), kBound);
  expect_busy_answer(get("/?ticket=ST-over"));

  first.reset();  // the browser hangs up

  EXPECT_TRUE(eventually([this] { return cas_.open_connections() == kBound - 1; }))
      << cas_.open_connections() << " CAS connections still open";
  const auto after = get("/?ticket=ST-after");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "hello, alice\n");
}

// How a browser leaves while its ticket is validated; each way gives its place back at once.
struct Leaving {
  const char* name;
  const char* sent_after;   // behind the sign-in request
  bool shuts_sending_side;  // rather than closing the connection
};

void PrintTo(const Leaving& row, std::ostream* out) {
  *out << row.name;
}

class BrowserLeavingTest : public ValidationsInFlightTest,
                           public ::testing::WithParamInterface<Leaving> {};

TEST_P(BrowserLeavingTest, GivesItsPlaceBackAndGetsNoMadeUpAnswer) {
  auto first = held_sign_in("ST-silent-1");
  const auto second = held_sign_in("ST-silent-2");
  ASSERT_TRUE(eventually([this] { return validations() == kBound; }));
  first->send(GetParam().sent_after);
  if (GetParam().shuts_sending_side) {
    first->shut_sending_side();
    // Taken for gone: neither a greeting nor an empty reply, just the end of the connection.
    EXPECT_EQ(first->read_until_close(), "");
  } else {
    first.reset();
  }
  EXPECT_TRUE(eventually([this] { return cas_.open_connections() == kBound - 1; }))
      << cas_.open_connections() << " CAS connections still open";
  const auto after = get("/?ticket=ST-after");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "hello, alice\n");
}

INSTANTIATE_TEST_SUITE_P(Ways, BrowserLeavingTest,
                         ::testing::Values(Leaving{"ClosesAfterOneMoreByte", "G", false},
                                           Leaving{"ShutsItsSendingSide", "", true}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace greeter::testing

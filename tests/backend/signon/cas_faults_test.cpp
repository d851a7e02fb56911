// A CAS server that misbehaves, over real sockets: whatever goes wrong on the way to it or
// in its answer, the browser whose ticket it was validating is simply not signed in and is
// sent to the login again, while other browsers are served meanwhile.
#include "tests/backend/service_fixture.hpp"
#include "tests/support/connect_proxy.hpp"
#include "tests/support/environment.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace greeter::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::SizeIs;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Rows about the time limit get a short one; the others a long one, so that only their own
// fault fails them however slow the build is.
constexpr auto kValidationTimeLimit = 1s;
constexpr auto kLongValidationTimeLimit = 8s;
constexpr std::size_t kAnswerLimit = 10 * 1024 * 1024;
constexpr std::string_view kFaultyTicket = "ST-faulty";

enum class Trust { test_ca, unrelated_ca };

struct CasFault {
  std::string name;
  CannedAnswer answer{};  // for the faulty ticket; every other ticket validates
  // What the CAS server presents and what the service trusts.
  CertificateFiles TestCertificates::*certificate = &TestCertificates::localhost;
  Trust trust = Trust::test_ca;
  bool through_refusing_proxy = false;
  bool stalls_first_handshake = false;  // the faulty ticket's connection gets no TLS answer
  bool holds_the_browser = false;       // the failure takes until the validation time limit
};

void PrintTo(const CasFault& row, std::ostream* out) {
  *out << row.name;
}

// A valid success for "mallory" followed by blanks up to the size: only its length is wrong.
std::string success_of_size(std::size_t size) {
  std::string body = cas_success_body("mallory");
  body.resize(size, ' ');
  return body;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The ticket in a validation request's query, still encoded.
std::string ticket_in(const SeenRequest& request) {
  const auto at = ("&" + request.query).find("&ticket=");
  return at == std::string::npos ? "" : request.query.substr(at + 7);
}

class CasFaultTest : public ServiceTest, public ::testing::WithParamInterface<CasFault> {
 protected:
  void adjust_settings(backend::ServiceSettings& settings) override {
    // The machine's proxy settings must not steer validations; the proxy row sets its own.
    clear_proxy_variables();
    settings.validation_time_limit =
        GetParam().holds_the_browser ? kValidationTimeLimit : kLongValidationTimeLimit;
    if (GetParam().trust == Trust::unrelated_ca) {
      settings.ca_file = test_certificates().unrelated_ca_file;
    }
  }
};

TEST_P(CasFaultTest, BrowserIsSentToTheLoginAgainWhileOthersAreServed) {
  const CasFault& row = GetParam();
  cas_.on("/cas/serviceValidate", [answer = row.answer](const SeenRequest& request) {
    return ticket_in(request) == kFaultyTicket ? answer
                                               : CannedAnswer{200, cas_success_body("alice")};
  });
  cas_.use_certificate(test_certificates().*row.certificate);
  if (row.stalls_first_handshake) cas_.stall_handshakes(1);
  ConnectProxy proxy;
  proxy.refuse(true);
  std::optional<ScopedVariable> https_proxy;
  if (row.through_refusing_proxy) https_proxy.emplace("HTTPS_PROXY", proxy.url().c_str());
  const bool cas_reachable = row.certificate == &TestCertificates::localhost &&
                             row.trust == Trust::test_ca && !row.through_refusing_proxy;

  const auto started = Clock::now();
  auto faulty = std::async(std::launch::async,
                           [this] { return get("/a?x=1&ticket=" + std::string(kFaultyTicket)); });
  // The faulty validation goes first, so that the others find its connection in the way.
  const auto deadline = Clock::now() + 2s;
  while (!row.through_refusing_proxy && cas_.connections() == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // Meanwhile: the health check, a browser that is not signed in and, where the CAS server
  // can be reached at all, a browser signing in with a good ticket.
  const auto health = get("/healthz");
  const auto redirect = get("/b");
  const auto good = cas_reachable ? get("/?ticket=ST-good") : std::nullopt;
  const bool faulty_still_waiting = faulty.wait_for(0s) != std::future_status::ready;
  const double others_took = seconds_since(started);
  const auto response = faulty.get();
  std::printf("%s: the browser was answered after %.2f s, the others within %.2f s\n",
              row.name.c_str(), seconds_since(started), others_took);

  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "ok");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 302);
  if (cas_reachable) {
    ASSERT_TRUE(good);
    EXPECT_EQ(good->body, "hello, alice\n");
  }
  if (row.holds_the_browser) {
    EXPECT_TRUE(faulty_still_waiting);
  }

  if (!cas_reachable) {
    EXPECT_EQ(validations(), 0u);  // it failed before any request was sent
  }
  if (row.through_refusing_proxy) {
    EXPECT_THAT(proxy.connect_targets(), SizeIs(1));
  }

  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->header("Location"),
            cas_.base_url() + "/login?service=http%3A%2F%2Fexample.test%3A8080%2Fa%3Fx%3D1");
  const auto cookies = response->header_values("Set-Cookie");
  ASSERT_THAT(cookies, ElementsAre(MatchesRegex("_cas_session=[a-zA-Z0-9]{64}; Max-Age=86400")));
  const auto next = get("/", {"Cookie: " + cookie_pair(cookies[0])});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 302);
  EXPECT_FALSE(next->has_header("Set-Cookie"));
}

CasFault answering(std::string name, CannedAnswer answer, bool holds_the_browser = false) {
  return CasFault{
      .name = std::move(name), .answer = std::move(answer), .holds_the_browser = holds_the_browser};
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CasFaultTest,
    ::testing::Values(
        answering("HangsPastTheTimeLimit",
                  {.body = cas_success_body("mallory"), .delay = 3 * kValidationTimeLimit}, true),
        answering("ClosesMidAnswer",
                  {.body = success_of_size(4096), .delivery = Delivery::cut_off_midway}),
        answering("ResetsTheConnection", {.delivery = Delivery::reset}),
        answering("TricklesPastTheTimeLimit",
                  {.body = cas_success_body("mallory"),
                   .delivery = Delivery::trickle,
                   .trickle_pause = 20ms},
                  true),
        answering("AnswerOneByteOverTheLimit", {.body = success_of_size(kAnswerLimit + 1)}),
        CasFault{.name = "StallsTheTlsHandshake",
                 .stalls_first_handshake = true,
                 .holds_the_browser = true},
        CasFault{.name = "ExpiredCertificate", .certificate = &TestCertificates::expired},
        CasFault{.name = "CertificateForAnotherHost", .certificate = &TestCertificates::other_host},
        CasFault{.name = "CertificateFromAnUntrustedAuthority", .trust = Trust::unrelated_ca},
        CasFault{.name = "ProxyRefusesTheTunnel", .through_refusing_proxy = true}),
    [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace greeter::testing

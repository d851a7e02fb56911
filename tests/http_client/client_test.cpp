#include "http_client/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/connect_proxy.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/fake_cas_server.hpp"
#include "tests/support/test_certificates.hpp"

namespace greeter::http_client {
namespace {

namespace asio = boost::asio;
namespace support = greeter::testing;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

/// Proxy settings of the machine running the tests must not steer requests away from the fakes.
class WithoutMachineProxies : public ::testing::Environment {
 public:
  void SetUp() override { support::clear_proxy_variables(); }
};
const auto* const kWithoutMachineProxies =
    ::testing::AddGlobalTestEnvironment(new WithoutMachineProxies);

ClientSettings trusting_test_ca() {
  ClientSettings settings;
  settings.ca_file = support::test_certificates().ca_file;
  return settings;
}

struct Outcome {
  std::optional<FetchResult> result;
  std::thread::id resumed_on;
};

asio::awaitable<void> fetch_into(Client& client, std::string url, Outcome& outcome) {
  outcome.result = co_await client.get(std::move(url));
  outcome.resumed_on = std::this_thread::get_id();
}

/// Runs the GETs concurrently on one caller thread; results in the order of the URLs.
std::vector<FetchResult> fetch_all(Client& client, const std::vector<std::string>& urls) {
  asio::io_context io;
  std::vector<Outcome> outcomes(urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    asio::co_spawn(io, fetch_into(client, urls[i], outcomes[i]), asio::detached);
  }
  io.run();
  std::vector<FetchResult> results;
  for (auto& outcome : outcomes) {
    EXPECT_TRUE(outcome.result.has_value());
    results.push_back(outcome.result.value_or(FetchResult(boost::system::in_place_error, "none")));
  }
  return results;
}

FetchResult fetch(Client& client, const std::string& url) {
  return fetch_all(client, {url})[0];
}

/// Names each row of a table-driven test after its "name" field.
constexpr auto case_name = [](const auto& row) { return std::string(row.param.name); };

support::CannedAnswer answer(int status, std::string body) {
  return {.status = status, .body = std::move(body)};
}

TEST(ClientTest, GetsTheAnswerAndSendsOnlyUserAgentOfItsOwn) {
  support::FakeCasServer server;
  server.on("/cas/serviceValidate", [](const auto&) { return answer(200, "validated\n"); });
  ClientSettings settings = trusting_test_ca();
  settings.user_agent = "probe/2.0";
  Client client(settings);

  const auto result = fetch(client, server.base_url() + "/serviceValidate?service=s&ticket=ST-1");

  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "validated\n");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/cas/serviceValidate?service=s&ticket=ST-1");
  EXPECT_EQ(requests[0].header("User-Agent"), "probe/2.0");
  EXPECT_EQ(requests[0].header("Accept-Encoding"), "gzip");
  // Beyond curl's own request basics, nothing: no body, no cookies, no custom fields.
  for (const auto& [name, value] : requests[0].headers) {
    EXPECT_THAT((std::vector<std::string>{"Host", "User-Agent", "Accept", "Accept-Encoding"}),
                ::testing::Contains(name))
        << name << ": " << value;
  }
}

struct AnswerCase {
  const char* name;
  support::CannedAnswer canned;
  long status;
  std::string body;
};

class AnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerTest, StatusAndDecodedBodyAreReturnedAsValues) {
  support::FakeCasServer server;
  server.on("/cas/validate", [canned = GetParam().canned](const auto&) { return canned; });
  Client client(trusting_test_ca());

  const auto result = fetch(client, server.base_url() + "/validate");

  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->status, GetParam().status);
  EXPECT_EQ(result->body, GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTest,
    ::testing::Values(AnswerCase{"Ok", answer(200, "yes\njdoe\n"), 200, "yes\njdoe\n"},
                      AnswerCase{"NotFound", answer(404, "gone"), 404, "gone"},
                      AnswerCase{"ServerError", answer(500, "broken"), 500, "broken"},
                      AnswerCase{"EmptyBody", answer(200, ""), 200, ""},
                      AnswerCase{"GzipDecoded",
                                 {.body = std::string(5000, 'z') + "end", .gzip = true},
                                 200,
                                 std::string(5000, 'z') + "end"}),
    case_name);

/// "/cas/hop?n=K" redirects to hop K+1 until K reaches the wanted number of redirects.
void serve_redirect_chain(support::FakeCasServer& server, int redirects) {
  server.on("/cas/hop", [redirects](const support::SeenRequest& request) {
    const int hop = std::stoi(request.query.substr(2));
    if (hop < redirects) {
      return support::CannedAnswer{.status = 302,
                                   .body = "moving on",
                                   .headers = {{"Location", "hop?n=" + std::to_string(hop + 1)}}};
    }
    return answer(200, "arrived at " + std::to_string(hop));
  });
}

TEST(ClientTest, FollowsNineRedirectsWithinOneExchange) {
  support::FakeCasServer server;
  serve_redirect_chain(server, 9);
  Client client(trusting_test_ca());

  const auto result = fetch(client, server.base_url() + "/hop?n=0");

  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "arrived at 9");  // the redirect bodies are not part of the answer
  EXPECT_EQ(server.requests().size(), 10u);
}

TEST(ClientTest, TenthRedirectInARowIsATransportFailure) {
  support::FakeCasServer server;
  serve_redirect_chain(server, 10);
  Client client(trusting_test_ca());

  const auto result = fetch(client, server.base_url() + "/hop?n=0");

  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), HasSubstr("Maximum (9) redirects followed"));
  EXPECT_EQ(server.requests().size(), 10u);
}

TEST(ClientTest, RefusesRedirectsToSchemesOtherThanHttp) {
  support::FakeCasServer server;
  for (const char* location :
       {"file:///etc/hostname", "ftp://localhost/x", "gopher://localhost/"}) {
    server.on("/cas/away", [location](const auto&) {
      return support::CannedAnswer{.status = 302, .headers = {{"Location", location}}};
    });
    Client client(trusting_test_ca());

    const auto result = fetch(client, server.base_url() + "/away");

    EXPECT_FALSE(result.has_value()) << location << " was followed";
  }
}

struct TlsFailureCase {
  const char* name;
  support::CertificateFiles support::TestCertificates::*server_certificate;
  std::string support::TestCertificates::*trusted_ca;  // null: the system trust store
};

class TlsFailureTest : public ::testing::TestWithParam<TlsFailureCase> {};

TEST_P(TlsFailureTest, UnverifiableServerIsATransportFailureAndSeesNoRequest) {
  const auto& certificates = support::test_certificates();
  support::FakeCasServer server;
  server.use_certificate(certificates.*GetParam().server_certificate);
  server.on("/cas/serviceValidate", [](const auto&) { return answer(200, "secret"); });
  ClientSettings settings;
  if (GetParam().trusted_ca != nullptr) settings.ca_file = certificates.*GetParam().trusted_ca;
  Client client(settings);

  const auto result = fetch(client, server.base_url() + "/serviceValidate");

  EXPECT_FALSE(result.has_value()) << "status " << result->status;
  EXPECT_TRUE(server.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsFailureTest,
    ::testing::Values(TlsFailureCase{"CertificateForAnotherHost",
                                     &support::TestCertificates::other_host,
                                     &support::TestCertificates::ca_file},
                      TlsFailureCase{"ExpiredCertificate", &support::TestCertificates::expired,
                                     &support::TestCertificates::ca_file},
                      TlsFailureCase{"SignedByAnUntrustedCa", &support::TestCertificates::localhost,
                                     &support::TestCertificates::unrelated_ca_file},
                      TlsFailureCase{"TestCaNotInTheSystemStore",
                                     &support::TestCertificates::localhost, nullptr}),
    case_name);

struct BodyLimitCase {
  const char* name;
  support::CannedAnswer canned;
  bool accepted;
};

class BodyLimitTest : public ::testing::TestWithParam<BodyLimitCase> {};

TEST_P(BodyLimitTest, BodyLongerThanTheLimitIsATransportFailure) {
  support::FakeCasServer server;
  server.on("/cas/big", [canned = GetParam().canned](const auto&) { return canned; });
  ClientSettings settings = trusting_test_ca();
  settings.body_limit = 1000;
  Client client(settings);

  const auto result = fetch(client, server.base_url() + "/big");

  if (GetParam().accepted) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->body.size(), 1000u);
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error(), HasSubstr("1000 bytes"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, BodyLimitTest,
    ::testing::Values(
        BodyLimitCase{"ExactlyAtTheLimit", answer(200, std::string(1000, 'a')), true},
        BodyLimitCase{"OneByteOver", answer(200, std::string(1001, 'a')), false},
        BodyLimitCase{"ErrorStatusOverTheLimit", answer(500, std::string(5000, 'e')), false},
        // The limit counts decoded bytes, so a small gzip answer cannot inflate past it.
        BodyLimitCase{
            "GzipDecodedBeyondTheLimit", {.body = std::string(100000, 'x'), .gzip = true}, false}),
    case_name);

TEST(ClientTest, ServerThatDoesNotAnswerHitsTheTimeLimit) {
  support::FakeCasServer server;
  server.on("/cas/slow",
            [](const auto&) { return support::CannedAnswer{.body = "too late", .delay = 5s}; });
  ClientSettings settings = trusting_test_ca();
  settings.time_limit = 1s;
  Client client(settings);

  const auto started = std::chrono::steady_clock::now();
  const auto result = fetch(client, server.base_url() + "/slow");
  const auto took = std::chrono::steady_clock::now() - started;

  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), HasSubstr("timed out"));
  EXPECT_LT(took, 3s);
}

TEST(ClientTest, SequentialGetsReuseOneConnection) {
  support::FakeCasServer server;
  server.on("/cas/serviceValidate", [](const auto&) { return answer(200, "ok"); });
  Client client(trusting_test_ca());

  for (int i = 0; i < 50; ++i) {
    const auto result =
        fetch(client, server.base_url() + "/serviceValidate?ticket=" + std::to_string(i));
    ASSERT_TRUE(result.has_value()) << result.error();
  }

  EXPECT_EQ(server.requests().size(), 50u);
  EXPECT_EQ(server.tls_handshakes(), 1u);
}

TEST(ClientTest, ConcurrentGetsOpenConnectionsOnceAndThenOnlyReuseThem) {
  support::FakeCasServer server;
  server.on("/cas/serviceValidate",
            [](const auto&) { return support::CannedAnswer{.body = "ok", .delay = 20ms}; });
  Client client(trusting_test_ca());
  const std::vector<std::string> urls(20, server.base_url() + "/serviceValidate");

  std::size_t after_first_wave = 0;
  for (int wave = 0; wave < 3; ++wave) {
    for (const auto& result : fetch_all(client, urls)) {
      ASSERT_TRUE(result.has_value()) << result.error();
    }
    if (wave == 0) after_first_wave = server.tls_handshakes();
  }

  EXPECT_EQ(server.requests().size(), 60u);
  EXPECT_LE(after_first_wave, 20u);
  EXPECT_EQ(server.tls_handshakes(), after_first_wave);  // later waves only reuse
}

struct ProxyCase {
  const char* name;
  const char* no_proxy;  // null: unset
  bool refusing;
  bool through_proxy;
  bool succeeds;
};

class ProxyTest : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyTest, HttpsProxyFromTheEnvironmentCarriesTheExchange) {
  support::FakeCasServer server;
  server.on("/cas/serviceValidate", [](const auto&) { return answer(200, "via"); });
  support::ConnectProxy proxy;
  proxy.refuse(GetParam().refusing);
  const support::ScopedVariable https_proxy("HTTPS_PROXY", proxy.url().c_str());
  const support::ScopedVariable no_proxy("NO_PROXY", GetParam().no_proxy);
  Client client(trusting_test_ca());

  const auto result = fetch(client, server.base_url() + "/serviceValidate");

  EXPECT_EQ(result.has_value(), GetParam().succeeds) << (result ? "" : result.error());
  if (result) {
    EXPECT_EQ(result->body, "via");
  }
  EXPECT_EQ(proxy.connects_served(), GetParam().through_proxy ? 1u : 0u);
  if (GetParam().through_proxy) {
    EXPECT_EQ(proxy.connect_targets(),
              std::vector<std::string>{"localhost:" + std::to_string(server.port())});
  }
}

INSTANTIATE_TEST_SUITE_P(Environment, ProxyTest,
                         ::testing::Values(ProxyCase{"Tunnelled", nullptr, false, true, true},
                                           ProxyCase{"RefusedByTheProxy", nullptr, true, false,
                                                     false},
                                           ProxyCase{"HostListedInNoProxy", "example.org,localhost",
                                                     false, false, true}),
                         case_name);

asio::awaitable<void> tick(asio::steady_timer& timer, int& ticks, const bool& done) {
  while (!done) {
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
    ++ticks;
  }
}

asio::awaitable<void> fetch_then_stop(Client& client, std::string url, Outcome& outcome,
                                      int& ticks_before_answer, const int& ticks, bool& done) {
  co_await fetch_into(client, std::move(url), outcome);
  ticks_before_answer = ticks;
  done = true;
}

TEST(ClientTest, CallerThreadKeepsRunningWhileTheServerIsSlow) {
  support::FakeCasServer server;
  server.on("/cas/slow",
            [](const auto&) { return support::CannedAnswer{.body = "finally", .delay = 500ms}; });
  Client client(trusting_test_ca());
  asio::io_context io;
  asio::steady_timer timer(io);
  Outcome outcome;
  int ticks = 0;
  int ticks_before_answer = 0;
  bool done = false;

  asio::co_spawn(io, tick(timer, ticks, done), asio::detached);
  asio::co_spawn(io,
                 fetch_then_stop(client, server.base_url() + "/slow", outcome, ticks_before_answer,
                                 ticks, done),
                 asio::detached);
  io.run();  // this thread is the caller's only I/O thread

  ASSERT_TRUE(outcome.result.has_value());
  ASSERT_TRUE(outcome.result->has_value()) << outcome.result->error();
  EXPECT_EQ((*outcome.result)->body, "finally");
  EXPECT_EQ(outcome.resumed_on, std::this_thread::get_id());
  EXPECT_GE(ticks_before_answer, 20);  // about 100 ticks fit in the delay
}

TEST(ClientTest, DestroyingTheClientCompletesPendingGetsWithAnError) {
  support::FakeCasServer server;
  server.on("/cas/slow",
            [](const auto&) { return support::CannedAnswer{.body = "never read", .delay = 10s}; });
  auto client = std::make_unique<Client>(trusting_test_ca());
  asio::io_context io;
  Outcome outcome;
  asio::co_spawn(io, fetch_into(*client, server.base_url() + "/slow", outcome), asio::detached);
  std::thread caller([&io] { io.run(); });
  while (server.requests().empty()) std::this_thread::sleep_for(5ms);

  client.reset();
  caller.join();

  ASSERT_TRUE(outcome.result.has_value());
  ASSERT_FALSE(outcome.result->has_value());
  EXPECT_EQ(outcome.result->error(), "client stopped");
}

}  // namespace
}  // namespace greeter::http_client

#include "http_client/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <latch>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/connect_proxy.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/fake_cas_server.hpp"
#include "tests/support/fake_h2_cas_server.hpp"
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
// The pointer is there for its initializer, which runs before main and so registers the
// environment before the first test starts. GoogleTest owns the object and deletes it.
const auto* const kWithoutMachineProxies =
    ::testing::AddGlobalTestEnvironment(new WithoutMachineProxies);

// The fakes' usual certificate is signed by a CA the system store does not know, so a client
// without this setting refuses them; the last TLS failure row shows it.
ClientSettings trusting_test_ca() {
  ClientSettings settings;
  settings.ca_file = support::test_certificates().ca_file;
  return settings;
}

// The outer optional is empty until the coroutine has finished, which tells "no result yet" from a
// result that holds an error. The thread id shows where the awaiting code went on.
struct Outcome {
  std::optional<FetchResult> result;
  std::thread::id resumed_on;
};

// The URL is taken by value because the coroutine runs after the call that creates it, when a
// temporary string would be gone. The client and the outcome are references and must outlive it.
asio::awaitable<void> fetch_into(Client& client, std::string url, Outcome& outcome) {
  outcome.result = co_await client.get(std::move(url));
  outcome.resumed_on = std::this_thread::get_id();
}

/// The test program's caller thread: one context for it all, so that connections outlive a GET
/// as they outlive a request on a server's thread.
asio::io_context& caller_context() {
  static asio::io_context io;
  return io;
}

/// Runs the GETs concurrently on the caller thread; results in the order of the URLs.
std::vector<FetchResult> fetch_all(Client& client, const std::vector<std::string>& urls,
                                   asio::io_context& io = caller_context()) {
  std::vector<Outcome> outcomes(urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    asio::co_spawn(io, fetch_into(client, urls[i], outcomes[i]), asio::detached);
  }
  io.restart();
  io.run();
  std::vector<FetchResult> results;
  for (auto& outcome : outcomes) {
    EXPECT_TRUE(outcome.result.has_value());
    results.push_back(outcome.result.value_or(FetchResult(boost::system::in_place_error, "none")));
  }
  return results;
}

// Blocks until the GET is done. Each call has its own io_context, so a connection reused between
// two calls must be held by the client and not by the caller's context.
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

  // The base URL already ends in "/cas", as the target checked below shows, so the path given here
  // starts behind it.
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

// What the fake sends and what the client must return. The two are kept apart because they differ
// on the wire in the gzip row.
struct AnswerCase {
  const char* name;
  support::CannedAnswer canned;
  long status;
  std::string body;
};

void PrintTo(const AnswerCase& row, std::ostream* out) {
  *out << row.name;
}

class AnswerTest : public ::testing::TestWithParam<AnswerCase> {};

// A 404 or 500 is an answer like any other and must not turn into an error; the error side is for
// exchanges that gave no complete answer.
TEST_P(AnswerTest, StatusAndDecodedBodyAreReturnedAsValues) {
  support::FakeCasServer server;
  server.on("/cas/validate", [canned = GetParam().canned](const auto&) { return canned; });
  Client client(trusting_test_ca());

  const auto result = fetch(client, server.base_url() + "/validate");

  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->status, GetParam().status);
  EXPECT_EQ(result->body, GetParam().body);
}

// In the gzip row the three letters behind the 5000 equal ones show that decoding ran to the last
// byte.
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

struct RedirectCase {
  const char* name;
  int hops;  // redirects within the first server before `destination`
  // Where the last hop sends the client, "{https}" and "{http}" standing for the base URLs of
  // a second server over TLS and one over plain HTTP; empty: the last hop answers itself.
  std::string destination;
  std::string body;  // of the final answer; empty: the exchange is a transport failure
  std::string failure;
};

void PrintTo(const RedirectCase& row, std::ostream* out) {
  *out << row.name;
}

class RedirectTest : public ::testing::TestWithParam<RedirectCase> {};

/// "/cas/hop?n=K" redirects to hop K+1 until K reaches the wanted number of hops.
void serve_redirect_chain(support::FakeCasServer& server, int hops, std::string destination) {
  // With one hop and a destination, hop 0 redirects to "hop?n=1", and hop 1, no longer below the
  // count, redirects to the destination. With nine hops and no destination, hop 9 answers "arrived
  // at 9".
  server.on("/cas/hop", [hops, destination](const support::SeenRequest& request) {
    // Drops the two characters "n=", so the query must be exactly "n=K"; other text would make
    // stoi throw.
    const int hop = std::stoi(request.query.substr(2));
    if (hop < hops || !destination.empty()) {
      // The Location between hops is relative, so the client also has to resolve it against the
      // URL it has just fetched.
      const std::string next = hop < hops ? "hop?n=" + std::to_string(hop + 1) : destination;
      return support::CannedAnswer{
          .status = 302, .body = "moving on", .headers = {{"Location", next}}};
    }
    return answer(200, "arrived at " + std::to_string(hop));
  });
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // does not loop. The searched text must not be empty: it would be found again at each step and
  // the loop would not end.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST_P(RedirectTest, OnlyHttpsRedirectsAreFollowedAndTenRequestsAtMost) {
  const RedirectCase& row = GetParam();
  support::FakeCasServer server;
  support::FakeCasServer other_https;
  support::FakeCasServer plain(support::Scheme::http);
  for (auto* landing : {&other_https, &plain}) {
    landing->on("/cas/landing", [](const auto&) { return answer(200, "landed"); });
  }
  // The rows are built before the fakes exist, so their addresses can be filled in only here.
  serve_redirect_chain(server, row.hops,
                       replace_all(replace_all(row.destination, "{https}", other_https.base_url()),
                                   "{http}", plain.base_url()));
  Client client(trusting_test_ca());

  const auto result = fetch(client, server.base_url() + "/hop?n=0");

  if (row.body.empty()) {
    ASSERT_FALSE(result.has_value()) << result->body;
    // The expected texts are libcurl's own wording, so a release that rephrases them would fail
    // these rows without any change in the client.
    EXPECT_THAT(result.error(), HasSubstr(row.failure));
  } else {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, row.body);  // the redirect bodies are not part of the answer
  }
  // The first request counts too: nine hops make 10 requests. Ten hops would make 11, but the
  // client gives up at the tenth redirect and the last one is not sent. A redirect to a refused
  // scheme adds none.
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(std::min(row.hops + 1, 10)));
  EXPECT_EQ(other_https.requests().size(), row.body == "landed" ? 1u : 0u);
  EXPECT_EQ(plain.connections(), 0u);  // not even connected to
}

INSTANTIATE_TEST_SUITE_P(
    Redirects, RedirectTest,
    ::testing::Values(RedirectCase{"NineRedirectsWithinOneExchange", 9, "", "arrived at 9", ""},
                      RedirectCase{"TenthRedirectInARow", 10, "", "",
                                   "Maximum (9) redirects followed"},
                      RedirectCase{"ToAnotherHttpsServer", 1, "{https}/landing", "landed", ""},
                      RedirectCase{"ToPlainHttp", 1, "{http}/landing", "", "not supported"},
                      RedirectCase{"ToFile", 0, "file:///etc/hostname", "", "not supported"},
                      RedirectCase{"ToFtp", 0, "ftp://localhost/x", "", "not supported"},
                      RedirectCase{"ToGopher", 0, "gopher://localhost/", "", "not supported"}),
    case_name);

// The rows name members of TestCertificates instead of holding their values, so the certificates
// are looked up in the running test and not while the rows are being built.
struct TlsFailureCase {
  const char* name;
  support::CertificateFiles support::TestCertificates::*server_certificate;
  std::string support::TestCertificates::*trusted_ca;  // null: the system trust store
};

void PrintTo(const TlsFailureCase& row, std::ostream* out) {
  *out << row.name;
}

class TlsFailureTest : public ::testing::TestWithParam<TlsFailureCase> {};

TEST_P(TlsFailureTest, UnverifiableServerIsATransportFailureAndSeesNoRequest) {
  const auto& certificates = support::test_certificates();
  support::FakeCasServer server;
  server.use_certificate(certificates.*GetParam().server_certificate);
  server.on("/cas/serviceValidate", [](const auto&) { return answer(200, "secret"); });
  ClientSettings settings;
  // Leaving ca_file at its default makes the client fall back on the system's trust store.
  if (GetParam().trusted_ca != nullptr) settings.ca_file = certificates.*GetParam().trusted_ca;
  Client client(settings);

  const auto result = fetch(client, server.base_url() + "/serviceValidate");

  // The streamed text is evaluated only when the check fails, which is when there is a value to
  // read the status from. The error() calls behind the opposite checks rely on the same.
  EXPECT_FALSE(result.has_value()) << "status " << result->status;
  // The certificate is checked in the handshake, before the request is sent, so the server must
  // not learn its path or query.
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

void PrintTo(const BodyLimitCase& row, std::ostream* out) {
  *out << row.name;
}

class BodyLimitTest : public ::testing::TestWithParam<BodyLimitCase> {};

// The limit holds for any status: an error page that is too long fails like a good answer and is
// not cut short. Exactly 1000 bytes still pass, 1001 do not.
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
    // The message names the limit, so whoever reads it knows which setting stopped the answer.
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
  // Three seconds leave slack over the limit of one but stay below the server's delay of five, so
  // it was the limit that ended the GET and not the late answer.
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
  // One handshake for 50 GETs: each finds the connection of the one before idle and takes it over.
  // A client that closed after each answer would show 50.
  EXPECT_EQ(server.tls_handshakes(), 1u);
}

/// A copy of the test CA under a name of the test's own, for the test to remove.
std::filesystem::path copy_of_test_ca(const std::string& name) {
  const auto copy =
      std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".pem");
  std::filesystem::copy_file(support::test_certificates().ca_file, copy,
                             std::filesystem::copy_options::overwrite_existing);
  return copy;
}

/// Every answer closes its connection, so each GET needs a new one.
void close_after_each_answer(support::FakeCasServer& server) {
  server.on("/cas/serviceValidate", [](const auto&) {
    return support::CannedAnswer{.body = "ok", .headers = {{"Connection", "close"}}};
  });
}

struct TrustStoreCase {
  const char* name;
  bool server_offers_resumption;
};

void PrintTo(const TrustStoreCase& row, std::ostream* out) {
  *out << row.name;
}

class TrustStoreTest : public ::testing::TestWithParam<TrustStoreCase> {};

TEST_P(TrustStoreTest, NewConnectionsVerifyAgainstTheCaFileReadOnce) {
  // A CA file of the test's own, gone after the first connection: any later read of it fails.
  const auto ca_copy = copy_of_test_ca("client-test-ca");
  support::FakeCasServer server;
  if (!GetParam().server_offers_resumption) server.refuse_session_resumption();
  close_after_each_answer(server);
  ClientSettings settings;
  settings.ca_file = ca_copy.string();
  Client client(settings);
  std::filesystem::remove(ca_copy);

  constexpr std::size_t kConnections = 20;
  for (std::size_t i = 0; i < kConnections; ++i) {
    const auto result = fetch(client, server.base_url() + "/serviceValidate");
    ASSERT_TRUE(result.has_value()) << "connection " << i << ": " << result.error();
  }

  EXPECT_EQ(server.tls_handshakes(), kConnections);
  // The first connection has no session to resume; every later one resumes when it may.
  EXPECT_EQ(server.resumed_handshakes(),
            GetParam().server_offers_resumption ? kConnections - 1 : 0u);
}

INSTANTIATE_TEST_SUITE_P(Connections, TrustStoreTest,
                         ::testing::Values(TrustStoreCase{"SessionsResumed", true},
                                           TrustStoreCase{"FullHandshakes", false}),
                         case_name);

TEST(ClientTest, ConcurrentGetsOpenConnectionsOnceAndThenOnlyReuseThem) {
  support::FakeCasServer server;
  // The short delay keeps the GETs of a wave overlapping. With instant answers a few connections
  // might serve them all, and the later waves would prove little.
  server.on("/cas/serviceValidate",
            [](const auto&) { return support::CannedAnswer{.body = "ok", .delay = 20ms}; });
  Client client(trusting_test_ca());
  const std::vector<std::string> urls(20, server.base_url() + "/serviceValidate");

  std::size_t after_first_wave = 0;
  for (int wave = 0; wave < 3; ++wave) {
    // fetch_all returns when the whole wave is done, so the next one starts with all connections
    // idle and no reason to open another.
    for (const auto& result : fetch_all(client, urls)) {
      ASSERT_TRUE(result.has_value()) << result.error();
    }
    if (wave == 0) after_first_wave = server.tls_handshakes();
  }

  EXPECT_EQ(server.requests().size(), 60u);
  // An upper bound and not an exact count, because a GET that starts late may already find a free
  // connection in the first wave.
  EXPECT_LE(after_first_wave, 20u);
  EXPECT_EQ(server.tls_handshakes(), after_first_wave);  // later waves only reuse
}

TEST(ClientTest, ConcurrentGetsShareOneHttp2Connection) {
  support::FakeH2CasServer server;
  // A full second gives all 50 requests time to arrive before the first answer leaves; the check
  // of the most at once depends on it.
  server.on("/cas/serviceValidate",
            [](const auto&) { return support::CannedAnswer{.body = "ok", .delay = 1s}; });
  Client client(trusting_test_ca());
  // The first GET learns that the connection multiplexes; a burst on a cold client opens one
  // connection per GET instead of waiting to learn it (see CURLOPT_PIPEWAIT).
  const auto first = fetch(client, server.base_url() + "/serviceValidate");
  ASSERT_TRUE(first.has_value()) << first.error();

  constexpr std::size_t kConcurrent = 50;
  const auto results = fetch_all(
      client, std::vector<std::string>(kConcurrent, server.base_url() + "/serviceValidate"));

  for (const auto& result : results) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->body, "ok");
  }
  // The 50 concurrent GETs and the one that went ahead of them.
  EXPECT_EQ(server.requests(), kConcurrent + 1);
  EXPECT_EQ(server.most_requests_at_once(), kConcurrent);  // all in flight together
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(server.tls_handshakes(), 1u);
}

/// Threads of this process, as the kernel counts them.
std::size_t process_threads() {
  std::size_t threads = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++threads;
  }
  return threads;
}

TEST(ClientTest, GetRunsOnTheCallersThreadWithNoThreadOfItsOwn) {
  support::FakeCasServer server;
  server.on("/cas/slow",
            [](const auto&) { return support::CannedAnswer{.body = "late", .delay = 300ms}; });
  const std::size_t before = process_threads();
  Client client(trusting_test_ca());
  asio::io_context io;
  Outcome outcome;
  asio::co_spawn(io, fetch_into(client, server.base_url() + "/slow", outcome), asio::detached);
  std::thread caller([&io] { io.run(); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server.requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }

  // While the exchange is under way: the caller's thread, and no other.
  EXPECT_EQ(process_threads(), before + 1);
  const auto caller_id = caller.get_id();
  caller.join();
  ASSERT_TRUE(outcome.result.has_value());
  ASSERT_TRUE(outcome.result->has_value()) << outcome.result->error();
  EXPECT_EQ(outcome.resumed_on, caller_id);
}

TEST(ClientTest, ThreadsShareOneTrustStoreAndTheirTlsSessions) {
  // A CA file gone before any connection: only the store read when the client was made trusts.
  const auto ca_copy = copy_of_test_ca("client-test-threads-ca");
  support::FakeCasServer server;
  close_after_each_answer(server);
  ClientSettings settings;
  settings.ca_file = ca_copy.string();
  Client client(settings);
  std::filesystem::remove(ca_copy);
  const std::string url = server.base_url() + "/serviceValidate";
  // One full handshake leaves a TLS session for every thread to resume.
  ASSERT_TRUE(fetch(client, url).has_value());

  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kEach = 5;
  std::vector<std::vector<FetchResult>> results(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      asio::io_context own;
      for (std::size_t n = 0; n < kEach; ++n)
        results[i].push_back(fetch_all(client, {url}, own)[0]);
    });
  }
  for (auto& thread : threads) thread.join();

  for (const auto& each : results) {
    for (const auto& result : each) ASSERT_TRUE(result.has_value()) << result.error();
  }
  EXPECT_EQ(server.tls_handshakes(), 1 + kThreads * kEach);
  EXPECT_EQ(server.resumed_handshakes(), kThreads * kEach);
}

/// Runs `each` GETs of `url` at once on each of `threads` threads, every thread with a context
/// of its own, all started together; all must succeed.
void burst_over_threads(Client& client, const std::string& url, std::size_t threads,
                        std::size_t each) {
  std::vector<std::vector<FetchResult>> results(threads);
  std::vector<std::thread> running;
  std::latch start(static_cast<std::ptrdiff_t>(threads));
  for (std::size_t i = 0; i < threads; ++i) {
    running.emplace_back([&, i] {
      asio::io_context own;
      start.arrive_and_wait();
      results[i] = fetch_all(client, std::vector<std::string>(each, url), own);
    });
  }
  for (auto& thread : running) thread.join();
  for (const auto& from_thread : results) {
    for (const auto& result : from_thread) ASSERT_TRUE(result.has_value()) << result.error();
  }
}

struct ColdBurstCase {
  const char* name;
  std::size_t threads;
  std::size_t each;  // GETs at once on each thread
};

void PrintTo(const ColdBurstCase& row, std::ostream* out) {
  *out << row.name;
}

class ColdBurstTest : public ::testing::TestWithParam<ColdBurstCase> {};

TEST_P(ColdBurstTest, OneFullHandshakeAndEveryOtherConnectionResumesItsSession) {
  support::FakeCasServer server;
  // Slow enough that every GET of the burst needs a connection of its own.
  server.on("/cas/serviceValidate",
            [](const auto&) { return support::CannedAnswer{.body = "ok", .delay = 100ms}; });
  // As far away as a CAS server may be: every connection of the burst says hello before any
  // resumed handshake is done (see below).
  server.delay_handshakes(200ms);
  Client client(trusting_test_ca());
  const std::size_t gets = GetParam().threads * GetParam().each;

  burst_over_threads(client, server.base_url() + "/serviceValidate", GetParam().threads,
                     GetParam().each);

  EXPECT_EQ(server.tls_handshakes(), gets);
  EXPECT_EQ(server.sessions_offered(), gets - 1);
  EXPECT_EQ(server.resumed_handshakes(), gets - 1);
}

// OpenSSL has a client use a TLS 1.3 session once: once a connection has resumed it, later ones
// need the next session a server hands over, and on loopback a burst's last connections may
// start after its first ones are done.
INSTANTIATE_TEST_SUITE_P(Bursts, ColdBurstTest,
                         ::testing::Values(ColdBurstCase{"SpreadOverThreads", 8, 1},
                                           ColdBurstCase{"SeveralOnEachOfSeveralThreads", 4, 5},
                                           ColdBurstCase{"OnOneThread", 1, 8}),
                         case_name);

TEST(ClientTest, FirstConnectionThatStallsHoldsTheOthersOnlyForAMoment) {
  support::FakeCasServer server;
  server.on("/cas/serviceValidate",
            [](const auto&) { return support::CannedAnswer{.body = "ok"}; });
  server.stall_handshakes(1);
  ClientSettings settings = trusting_test_ca();
  settings.connect_limit = 20s;
  Client client(settings);
  const std::string url = server.base_url() + "/serviceValidate";
  asio::io_context io;
  Outcome first;
  asio::co_spawn(io, fetch_into(client, url, first), asio::detached);
  std::vector<Outcome> others(3);
  for (auto& other : others) asio::co_spawn(io, fetch_into(client, url, other), asio::detached);

  // Until the others are answered; the first is still stuck in its handshake then.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  const auto answered = [&] {
    return std::all_of(others.begin(), others.end(),
                       [](const Outcome& other) { return other.result.has_value(); });
  };
  while (!answered() && std::chrono::steady_clock::now() < deadline) io.run_one_for(100ms);

  ASSERT_TRUE(answered());
  for (const auto& other : others) EXPECT_TRUE(other.result->has_value()) << other.result->error();
  EXPECT_FALSE(first.result.has_value());
  EXPECT_EQ(server.tls_handshakes(), others.size());
}

// through_proxy means that the proxy opened a tunnel, not just that it was asked: the refused row
// has false there, since a refused CONNECT does not count as served.
struct ProxyCase {
  const char* name;
  const char* no_proxy;  // null: unset
  bool refusing;
  bool through_proxy;
  bool succeeds;
};

void PrintTo(const ProxyCase& row, std::ostream* out) {
  *out << row.name;
}

class ProxyTest : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyTest, HttpsProxyFromTheEnvironmentCarriesTheExchange) {
  support::FakeCasServer server;
  server.on("/cas/serviceValidate", [](const auto&) { return answer(200, "via"); });
  support::ConnectProxy proxy;
  proxy.refuse(GetParam().refusing);
  // Both variables are set before the client is built, so the test holds whether the client reads
  // them then or with each request.
  const support::ScopedVariable https_proxy("HTTPS_PROXY", proxy.url().c_str());
  const support::ScopedVariable no_proxy("NO_PROXY", GetParam().no_proxy);
  Client client(trusting_test_ca());

  const auto result = fetch(client, server.base_url() + "/serviceValidate");

  // When the proxy refuses, the GET must fail. Falling back to a direct connection would succeed
  // here, since the server is reachable, and would get round the configured proxy.
  EXPECT_EQ(result.has_value(), GetParam().succeeds) << (result ? "" : result.error());
  if (result) {
    EXPECT_EQ(result->body, "via");
  }
  EXPECT_EQ(proxy.connects_served(), GetParam().through_proxy ? 1u : 0u);
  if (GetParam().through_proxy) {
    // The proxy is told the host and port and nothing of the path, because the TLS exchange runs
    // through the tunnel to the server itself.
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

// Counts how often the caller's thread gets to run. The flag is a reference read after each wait,
// so the loop ends at most one tick after it is set; until then it keeps run() from returning. The
// coroutines share one thread, so plain variables will do.
asio::awaitable<void> tick(asio::steady_timer& timer, int& ticks, const bool& done) {
  while (!done) {
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
    ++ticks;
  }
}

// Copies the tick count as soon as the GET resumes and sets the flag after that, so ticks that
// follow the answer are not counted.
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
  // The client must bring the coroutine back to the thread that runs the caller's io_context.
  // Resumed elsewhere, the caller's unlocked data would be touched by two threads.
  EXPECT_EQ(outcome.resumed_on, std::this_thread::get_id());
  // A GET that blocked the thread would leave the count near zero. Asking for 20 of the roughly
  // 100 leaves room for late timers on a loaded machine.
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
  // The coroutine waits on a thread of its own, so that this one is free to destroy the client
  // while the GET is pending.
  std::thread caller([&io] { io.run(); });
  while (server.requests().empty()) std::this_thread::sleep_for(5ms);

  // Done only after the server has seen the request, so the GET is in flight and not still on its
  // way to the client. The ten-second delay keeps the answer from arriving first.
  client.reset();
  // Returns only if the pending GET was completed, since run() has work until then. The outcome is
  // read after the join, so no lock is needed.
  caller.join();

  ASSERT_TRUE(outcome.result.has_value());
  ASSERT_FALSE(outcome.result->has_value());
  EXPECT_EQ(outcome.result->error(), "client stopped");
}

TEST(ClientTest, CancelledGetEndsAtOnceAndClosesItsConnection) {
  support::FakeCasServer server;
  // The server gives no answer at all, so neither a reply nor the end of a delay can finish the
  // GET in place of the cancellation.
  server.on("/cas/silent", [](const auto&) {
    return support::CannedAnswer{.delivery = support::Delivery::silent};
  });
  Client client(trusting_test_ca());
  asio::io_context io;
  asio::cancellation_signal cancel;
  Outcome outcome;
  // The slot belongs to the spawned coroutine's completion handler; a signal emitted through it
  // reaches whatever the coroutine is waiting for, here the GET.
  asio::co_spawn(io, fetch_into(client, server.base_url() + "/silent", outcome),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  std::thread caller([&io] { io.run(); });
  // One deadline covers both polls, the one for the request to arrive and the one for the
  // connection to go.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server.requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(server.open_connections(), 1u);

  // Cancellation signals are not thread-safe, so the emit is posted to the thread that runs the
  // coroutine. The terminal type is used because it is the one a spawned coroutine reacts to by
  // default.
  asio::post(io, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  caller.join();
  // The GET can end before the server has noticed the closed connection, so the count may take a
  // moment to drop.
  while (server.open_connections() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }

  ASSERT_TRUE(outcome.result.has_value());
  ASSERT_FALSE(outcome.result->has_value());
  EXPECT_EQ(outcome.result->error(), "cancelled");
  EXPECT_EQ(server.open_connections(), 0u);  // the server saw the client go
}

}  // namespace
}  // namespace greeter::http_client

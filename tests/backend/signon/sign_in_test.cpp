// Ticket sign-in over real sockets: what the service asks the CAS server, how it reads
// the answers, and what the browser sees afterwards.
#include "tests/backend/service_fixture.hpp"
#include "tests/support/connect_proxy.hpp"
#include "tests/support/environment.hpp"

#include <gmock/gmock.h>

#include <stdlib.h>

#include <chrono>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace greeter::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::SizeIs;
using namespace std::chrono_literals;

// Proxy settings of the machine running the tests must not steer validations away from the
// fake CAS server; the proxy test sets its own.
class WithoutMachineProxies : public ::testing::Environment {
 public:
  // GoogleTest calls this before the first test runs, so the variables are gone before a test can
  // send a validation.
  void SetUp() override { clear_proxy_variables(); }
};
// The initialiser runs while the program starts, which gets the environment registered before the
// test run begins. GoogleTest owns the object from then on, so nothing here may delete it.
const auto* const kWithoutMachineProxies =
    ::testing::AddGlobalTestEnvironment(new WithoutMachineProxies);

constexpr std::string_view kServiceValidate = "/cas/serviceValidate";
constexpr std::string_view kValidate = "/cas/validate";

std::string cookie_line(std::string_view pair) {
  return "Cookie: " + std::string(pair);
}

// The still-encoded "ticket" value of a validation request's query.
std::string ticket_in(const SeenRequest& request) {
  // The extra "&" in front lets a ticket that comes first match like a later one, while a name
  // that merely ends in "ticket" does not. It also shifts positions by one, so the value starts 7
  // past the match in the real query, not 8. For "service=a&ticket=ST-1" the match is at 10 and
  // the value at 17.
  const auto at = ("&" + request.query).find("&ticket=");
  if (at == std::string::npos) return "";
  const std::string rest = request.query.substr(at + 7);
  // When the ticket is the last parameter, find gives npos and substr keeps the whole rest.
  return rest.substr(0, rest.find('&'));
}

// The service is pasted in as it stands, so callers must pass it percent-encoded already.
std::string login_location(const FakeCasServer& cas, std::string_view encoded_service) {
  return cas.base_url() + "/login?service=" + std::string(encoded_service);
}

class SignInFixture : public ServiceTest {
 protected:
  // Whether the browser holding this cookie pair is greeted, and as whom.
  std::optional<std::string> greeting_for(std::string_view pair) {
    // The request carries no ticket, so a greeting shows that the session behind the cookie is
    // already bound. The result is the whole body, such as "hello, alice\n", and nullopt covers
    // both a missing response and a status other than 200.
    const auto response = get("/", {cookie_line(pair)});
    if (!response || response->status != 200) return std::nullopt;
    return response->body;
  }

  // This sets only the CAS 2.0 endpoint. The handler keeps its own copy of the answer, because it
  // runs later, when the service asks.
  void answer_validation_with(CannedAnswer answer) {
    cas_.on(std::string(kServiceValidate), [answer](const SeenRequest&) { return answer; });
  }
};

class SignInTest : public OverEachStore<SignInFixture> {};
INSTANTIATE_TEST_SUITE_P(Stores, SignInTest, each_session_store(), session_store_name);

// A CAS server accepts a ticket only for the service it was issued to, so the exact spelling
// matters. The second request sends b before a, yet its service reads "/?a=x+y&b=2", with the
// ticket gone and the plus encoded once more as %2B.
TEST_P(SignInTest, ValidationQueryCarriesTheServiceUrlWithoutTheTicket) {
  accept_tickets_for("alice");
  ASSERT_TRUE(get("/?ticket=ST-1-abc"));
  ASSERT_TRUE(get("/?b=2&a=x+y&ticket=ST-1-abc"));

  const auto seen = cas_.requests();
  // This has to be an ASSERT, since the lines below index into the list and must not run on a
  // shorter one.
  ASSERT_THAT(seen, SizeIs(2));
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, kServiceValidate);
  EXPECT_EQ(seen[0].query, "service=http%3A%2F%2Fexample.test%3A8080%2F&ticket=ST-1-abc");
  EXPECT_EQ(seen[1].query,
            "service=http%3A%2F%2Fexample.test%3A8080%2F%3Fa%3Dx%2By%26b%3D2&ticket=ST-1-abc");
  EXPECT_EQ(seen[0].header("User-Agent"), http_client::ClientSettings{}.user_agent);
  EXPECT_EQ(seen[0].header("Host"), "localhost:" + std::to_string(cas_.port()));
}

// The service answers directly instead of redirecting to a URL without the ticket, hence the check
// for a missing Location. The length 13 is 7 for "hello, ", 5 for "alice" and 1 for the line
// break.
TEST_P(SignInTest, GreetingIsServedOnTheUrlThatStillHoldsTheTicket) {
  accept_tickets_for("alice");
  const auto response = get("/?ticket=ST-1-abc");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "hello, alice\n");
  EXPECT_EQ(response->header("Content-Type"), "text/plain");
  EXPECT_EQ(response->header("Content-Length"), "13");
  EXPECT_FALSE(response->has_header("Location"));
  const auto cookies = response->header_values("Set-Cookie");
  ASSERT_THAT(cookies, SizeIs(1));
  EXPECT_EQ(greeting_for(cookie_pair(cookies[0])), "hello, alice\n");
  // The count is read after the second visit, so it also shows that greeting by cookie asked the
  // CAS server nothing.
  EXPECT_EQ(validations(), 1u);
}

// The health check keeps its own body, "ok", but the ticket is handled before the path is
// answered: the cookie it hands out is greeted on the next visit.
TEST_P(SignInTest, TicketOnHealthCheckIsValidatedAndBinds) {
  accept_tickets_for("alice");
  const auto response = get("/healthz?ticket=ST-1");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "ok");
  ASSERT_THAT(response->header_values("Set-Cookie"), SizeIs(1));
  EXPECT_EQ(validations(), 1u);
  EXPECT_EQ(greeting_for(cookie_pair(response->header_values("Set-Cookie")[0])), "hello, alice\n");
}

TEST_P(SignInTest, TicketOnSignOutIsValidatedBoundAndThenSignedOut) {
  accept_tickets_for("alice");
  const auto response = get("/logout?ticket=ST-1");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->header("Location"), cas_.base_url() + "/logout");
  EXPECT_EQ(validations(), 1u);
  const auto cookies = response->header_values("Set-Cookie");
  ASSERT_THAT(cookies, SizeIs(2));
  // The order of the two cookies matters, as a browser applies them in turn: the first sets the
  // new session, the second repeats the same pair with Max-Age=0 and so removes it. The other way
  // round, the browser would keep the cookie.
  EXPECT_EQ(cookies[0], cookie_pair(cookies[0]) + "; Max-Age=86400");
  EXPECT_EQ(cookies[1], cookie_pair(cookies[0]) + "; Max-Age=0");
  // A client that ignores the removal and sends the cookie again is still not greeted, so sign-out
  // also ends the session on the service's side.
  EXPECT_EQ(greeting_for(cookie_pair(cookies[0])), std::nullopt);
}

TEST_P(SignInTest, NotFoundServiceValidateFallsBackToCas1) {
  // The CAS 2.0 endpoint is left unanswered, so the fake says 404 there.
  cas_.on(std::string(kValidate), [](const SeenRequest&) {
    return CannedAnswer{200, "yes\njdoe\n"};
  });
  const auto response = get("/?ticket=ST-1-abc");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "hello, jdoe\n");
  const auto seen = cas_.requests();
  ASSERT_THAT(seen, SizeIs(2));
  EXPECT_EQ(seen[0].path, kServiceValidate);
  EXPECT_EQ(seen[1].path, kValidate);
  // The second attempt must repeat service and ticket unchanged, as both endpoints are asked about
  // the same sign-in.
  EXPECT_EQ(seen[1].query, seen[0].query);
  EXPECT_EQ(seen[1].header("User-Agent"), seen[0].header("User-Agent"));
}

struct Cas1Case {
  std::string name;
  int status;
  std::string body;
  // When set, this is the entire expected body, with "hello, " and the line break, unlike the bare
  // name in Cas2Case.
  std::optional<std::string> greeting;  // nullopt: the sign-in fails
};

// Test listings show the row by its name.
void PrintTo(const Cas1Case& row, std::ostream* out) {
  *out << row.name;
}

// How each CAS 1.0 answer reads is tabled in cas_response_test.cpp; these rows take the main
// answers and the statuses through the service.
class Cas1AnswerTest : public RowsOverEachStore<SignInFixture, Cas1Case> {};

// The CAS 2.0 endpoint has no handler here, so each row first gets a 404 there and reaches its own
// answer through the fallback. That makes two validations per row, whether the sign-in succeeds or
// fails.
TEST_P(Cas1AnswerTest, SignsInOnlyOnAWellFormedYes) {
  // The local variable hides the member function of the same name, so the call needs this->. The
  // handler then captures a copy of the row.
  const Cas1Case row = this->row();
  cas_.on(std::string(kValidate), [row](const SeenRequest&) {
    return CannedAnswer{row.status, row.body};
  });
  const auto response = get("/?ticket=ST-1");
  ASSERT_TRUE(response);
  if (row.greeting) {
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, *row.greeting);
  } else {
    EXPECT_EQ(response->status, 302);
    // A browser that fails to sign in still receives a session cookie, which it can bring along to
    // its next attempt.
    EXPECT_THAT(response->header_values("Set-Cookie"), SizeIs(1));
  }
  EXPECT_EQ(validations(), 2u);  // no third attempt after the CAS 1.0 answer
}

// An empty name after "yes" is a successful sign-in and differs from nullopt. The last two rows
// carry a well-formed "yes" under status 500 and 404, so only the status can make them fail.
INSTANTIATE_TEST_SUITE_P(Answers, Cas1AnswerTest,
                         rows_over_each_store(::testing::Values(
                             Cas1Case{"Yes", 200, "yes\njdoe\n", "hello, jdoe\n"},
                             Cas1Case{"YesWithEmptyName", 200, "yes\n\n", "hello, \n"},
                             Cas1Case{"Refusal", 200, "no\n\n", std::nullopt},
                             Cas1Case{"YesOnNon200", 500, "yes\njdoe\n", std::nullopt},
                             Cas1Case{"SecondNotFound", 404, "yes\njdoe\n", std::nullopt})),
                         row_and_store_name<Cas1Case>);

TEST_P(SignInTest, AfterARefusalTheNextTicketOfTheSameBrowserIsValidated) {
  cas_.on(std::string(kValidate), [](const SeenRequest& request) {
    return ticket_in(request) == "ST-2" ? CannedAnswer{200, "yes\njdoe\n"}
                                        : CannedAnswer{200, "no\n\n"};
  });
  const auto refused = get("/?ticket=ST-1");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 302);
  ASSERT_THAT(refused->header_values("Set-Cookie"), SizeIs(1));
  const std::string browser = cookie_pair(refused->header_values("Set-Cookie")[0]);
  // This visit has no ticket and so adds nothing to the validations counted at the end.
  EXPECT_EQ(greeting_for(browser), std::nullopt);

  const auto accepted = get("/?ticket=ST-2", {cookie_line(browser)});
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->body, "hello, jdoe\n");
  // Each ticket costs two validations, the 404 from the CAS 2.0 endpoint and then the CAS 1.0
  // answer. Two tickets make 4; a refusal remembered for the session would leave it at 2.
  EXPECT_EQ(validations(), 4u);
}

struct Cas2Case {
  std::string name;
  std::string body;
  // An empty string is a success with an empty name and expects "hello, \n", so it must not be
  // treated like nullopt.
  std::optional<std::string> user;  // nullopt: the sign-in fails
};

// GoogleTest finds this overload by the type of its argument, so it has to stay in the same
// namespace as the row type.
void PrintTo(const Cas2Case& row, std::ostream* out) {
  *out << row.name;
}

// How each CAS 2.0 answer reads is tabled in cas_response_test.cpp; these rows take the main
// answers through the service to the greeting.
class Cas2AnswerTest : public RowsOverEachStore<SignInFixture, Cas2Case> {};

// A refusal arrives with status 200 as well, so the body alone decides here. Failed rows must end
// at the CAS login page.
TEST_P(Cas2AnswerTest, SignsInOnlyOnAValidSuccess) {
  answer_validation_with(CannedAnswer{200, row().body});
  const auto response = get("/?ticket=ST-1");
  ASSERT_TRUE(response);
  if (row().user) {
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "hello, " + *row().user + "\n");
  } else {
    EXPECT_EQ(response->status, 302);
    EXPECT_THAT(response->header("Location"), HasSubstr("/cas/login?service="));
  }
  EXPECT_EQ(validations(), 1u);  // a 200 never leads to CAS 1.0
}

const std::string kCasNamespace = "http://www.yale.edu/tp/cas";

// The name is taken without trimming, so "\nalice" is greeted as "hello, \nalice\n". The last row
// is written out by hand because it needs a success element with no user inside.
INSTANTIATE_TEST_SUITE_P(Answers, Cas2AnswerTest,
                         rows_over_each_store(::testing::Values(
                             Cas2Case{"TypicalSuccess", cas_success_body("alice"), "alice"},
                             Cas2Case{"PlainFailure", cas_failure_body(), std::nullopt},
                             Cas2Case{"LineBreakBeforeNameStays", cas_success_body("\nalice"),
                                      "\nalice"},
                             Cas2Case{"NoUserIsAnEmptyName",
                                      "<cas:serviceResponse xmlns:cas=\"" + kCasNamespace +
                                          "\"><cas:authenticationSuccess/></cas:serviceResponse>",
                                      ""})),
                         row_and_store_name<Cas2Case>);

TEST_P(SignInTest, GzipAnswerIsDecoded) {
  answer_validation_with(
      CannedAnswer{.status = 200, .body = cas_success_body("alice"), .gzip = true});
  const auto response = get("/?ticket=ST-1");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "hello, alice\n");
  ASSERT_THAT(cas_.requests(), SizeIs(1));
  // The validation request has to offer gzip itself, since a server may compress its answer only
  // for a client that accepts it.
  EXPECT_THAT(cas_.requests()[0].header("Accept-Encoding"), HasSubstr("gzip"));
}

struct RedirectCase {
  std::string name;
  int redirects;  // 302 answers in a row before the success
  bool signed_in;
};

void PrintTo(const RedirectCase& row, std::ostream* out) {
  *out << row.name;
}

class ValidationRedirectTest : public RowsOverEachStore<SignInFixture, RedirectCase> {};

TEST_P(ValidationRedirectTest, FollowsAtMostNineRedirects) {
  // The count is copied into a local so that the handlers capture a plain number and not the test
  // object.
  const int redirects = row().redirects;
  // Each hop redirects to the next one, counting in the query, until the last one answers.
  const auto hop = [redirects](int index) {
    // The index is the number of redirects already taken. With 9 redirects, indexes 0 to 8 answer
    // 302 and index 9 answers the success.
    if (index >= redirects) return CannedAnswer{200, cas_success_body("alice")};
    return CannedAnswer{.status = 302,
                        .headers = {{"Location", "/cas/hop?n=" + std::to_string(index + 1)}}};
  };
  cas_.on(std::string(kServiceValidate), [hop](const SeenRequest&) { return hop(0); });
  // The query is "n=" and the index, so dropping two characters leaves the number: "n=3" gives 3.
  cas_.on("/cas/hop",
          [hop](const SeenRequest& request) { return hop(std::stoi(request.query.substr(2))); });

  const auto response = get("/?ticket=ST-1");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, row().signed_in ? 200u : 302u);
  // Both rows end at 10 requests. With 9 redirects, the first request and nine followed ones reach
  // the success; with 10, the tenth request is answered by another redirect, which is not
  // followed.
  EXPECT_THAT(cas_.requests(), SizeIs(10));
}

INSTANTIATE_TEST_SUITE_P(
    Chains, ValidationRedirectTest,
    rows_over_each_store(::testing::Values(RedirectCase{"NineRedirectsFollowed", 9, true},
                                           RedirectCase{"TenthRedirectFails", 10, false})),
    row_and_store_name<RedirectCase>);

// The body is a complete success message, so the failure comes from the status alone. Of the error
// statuses tried in these tests, 404 leads on to CAS 1.0 and 500 does not.
TEST_P(SignInTest, ServerErrorAnswerFailsWithoutFallback) {
  answer_validation_with(CannedAnswer{500, cas_success_body("alice")});
  const auto response = get("/?ticket=ST-1");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(validations(), 1u);
}

TEST_P(SignInTest, FailedValidationIsSilent) {
  answer_validation_with(CannedAnswer{200, cas_failure_body()});
  const auto plain = get("/a?x=1");
  const auto with_ticket = get("/a?x=1&ticket=ST-1");
  ASSERT_TRUE(plain);
  ASSERT_TRUE(with_ticket);
  // Only the request with the ticket reached the CAS server.
  EXPECT_EQ(validations(), 1u);
  EXPECT_EQ(with_ticket->status, 302);
  EXPECT_EQ(with_ticket->header("Location"),
            login_location(cas_, "http%3A%2F%2Fexample.test%3A8080%2Fa%3Fx%3D1"));
  EXPECT_EQ(with_ticket->body, plain->body);
  // Same header lines as a request that carried no ticket at all.
  std::vector<std::string> plain_names;
  std::vector<std::string> ticket_names;
  // Names are compared without values, because each request brought no cookie and gets a session
  // identifier of its own.
  for (const auto& [name, value] : plain->headers) plain_names.push_back(name);
  for (const auto& [name, value] : with_ticket->headers) ticket_names.push_back(name);
  EXPECT_EQ(ticket_names, plain_names);
  EXPECT_THAT(with_ticket->header_values("Set-Cookie"),
              ElementsAre(MatchesRegex("_cas_session=[a-zA-Z0-9]{64}; Max-Age=86400")));
}

// The whole pair is dropped rather than cut at the semicolon. Cutting would leave "ST-1", which
// the fake would have been asked about, and the count would be 1.
TEST_P(SignInTest, TicketPairHoldingSemicolonIsNoTicket) {
  accept_tickets_for("alice");
  const auto response = get("/?ticket=ST-1;x");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(validations(), 0u);
}

// A plus taken literally would reach the CAS server as "ST%2B1".
TEST_P(SignInTest, PlusInTicketIsValidatedAsABlank) {
  accept_tickets_for("alice");
  const auto response = get("/?ticket=ST+1");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "hello, alice\n");
  ASSERT_THAT(cas_.requests(), SizeIs(1));
  EXPECT_EQ(ticket_in(cas_.requests()[0]), "ST+1");  // "ST 1", form-encoded again
}

TEST_P(SignInTest, BoundSessionIsNeverValidatedAgain) {
  accept_tickets_for("alice");
  const std::string browser = sign_in("ST-1");
  ASSERT_FALSE(browser.empty());
  // From here on a validation would answer with another name, so a needless one would show in the
  // greeting as well as in the count.
  accept_tickets_for("mallory");
  const auto with_ticket = get("/?ticket=ST-2", {cookie_line(browser)});
  ASSERT_TRUE(with_ticket);
  EXPECT_EQ(with_ticket->body, "hello, alice\n");
  EXPECT_FALSE(with_ticket->has_header("Set-Cookie"));
  EXPECT_EQ(greeting_for(browser), "hello, alice\n");
  EXPECT_EQ(greeting_for(browser), "hello, alice\n");
  EXPECT_EQ(validations(), 1u);
}

// The body is 7 + 3000 + 1 = 3008 bytes. A chunked response must not carry a Content-Length, and
// the comparison at the end checks that the chunks join up without loss.
TEST_P(SignInTest, LongGreetingGoesOutInChunks) {
  const std::string user(3000, 'u');
  accept_tickets_for(user);
  const auto response = get("/?ticket=ST-1");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(response->has_header("Content-Length"));
  EXPECT_EQ(response->body, "hello, " + user + "\n");
}

// The planted value has the right length and alphabet, so it cannot be turned down for its form.
// Sign-in must move to a fresh identifier, or anyone else who knows the planted one would share
// the signed-in session.
TEST_P(SignInTest, BroughtIdentifierIsReplacedAtSignIn) {
  accept_tickets_for("alice");
  const std::string planted = "_cas_session=" + std::string(64, 'p');
  const auto response = get("/?ticket=ST-1", {cookie_line(planted)});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "hello, alice\n");
  const auto cookies = response->header_values("Set-Cookie");
  ASSERT_THAT(cookies, SizeIs(1));
  EXPECT_THAT(cookies[0], MatchesRegex("_cas_session=[a-zA-Z0-9]{64}; Max-Age=86400"));
  EXPECT_NE(cookie_pair(cookies[0]), planted);
  EXPECT_EQ(greeting_for(planted), std::nullopt);
  EXPECT_EQ(greeting_for(cookie_pair(cookies[0])), "hello, alice\n");
}

// The counterpart to a brought identifier: this one was created on the same request and nobody
// else can have known it, so it needs no replacement. A second one would show up as another
// Set-Cookie line.
TEST_P(SignInTest, IdentifierIssuedOnTheSignInRequestIsBoundAsItIs) {
  accept_tickets_for("alice");
  const auto response = get("/?ticket=ST-1");
  ASSERT_TRUE(response);
  const auto cookies = response->header_values("Set-Cookie");
  ASSERT_THAT(cookies, SizeIs(1));
  EXPECT_EQ(greeting_for(cookie_pair(cookies[0])), "hello, alice\n");
}

TEST_P(SignInTest, ValidationGoesThroughTheHttpsProxy) {
  // Declared ahead of the variables so that it is destroyed after them, and the environment does
  // not name a proxy that has already gone.
  ConnectProxy proxy;
  const ScopedVariable lower_no_proxy("no_proxy", nullptr);
  const ScopedVariable upper_no_proxy("NO_PROXY", nullptr);
  const ScopedVariable lower_proxy("https_proxy", nullptr);
  const ScopedVariable upper_proxy("HTTPS_PROXY", proxy.url().c_str());
  accept_tickets_for("alice");

  const auto response = get("/?ticket=ST-1");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "hello, alice\n");
  // The greeting alone would also appear on a direct connection, so the proxy's own count and
  // target prove the route.
  EXPECT_EQ(proxy.connects_served(), 1u);
  EXPECT_THAT(proxy.connect_targets(), ElementsAre("localhost:" + std::to_string(cas_.port())));
}

TEST_P(SignInTest, HangingValidationsHoldUpNoOtherRequest) {
  constexpr int kHanging = 4;
  constexpr auto kHang = 3s;
  cas_.on(std::string(kServiceValidate), [kHang](const SeenRequest& request) {
    if (ticket_in(request).starts_with("ST-slow")) {
      return CannedAnswer{.status = 200, .body = cas_success_body("slow"), .delay = kHang};
    }
    return CannedAnswer{200, cas_success_body("fast")};
  });

  std::vector<std::future<std::optional<ReceivedResponse>>> hanging;
  for (int i = 0; i < kHanging; ++i) {
    // Without std::launch::async the call could be deferred until get() on the future, and no
    // request would be under way. Futures from std::async also wait when destroyed, so an early
    // return from a failed ASSERT does not leave threads using this fixture.
    hanging.push_back(std::async(
        std::launch::async, [this, i] { return get("/?ticket=ST-slow-" + std::to_string(i)); }));
  }
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  // Timing may start only once all four slow validations have reached the CAS server. The 2 s
  // limit is shorter than the 3 s hang, so a service that lets them in one by one fails at the
  // check below.
  while (validations() < kHanging && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(validations(), static_cast<std::size_t>(kHanging));

  const auto started = std::chrono::steady_clock::now();
  const auto health = get("/healthz");
  const auto fast = get("/?ticket=ST-fast");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(health);
  ASSERT_TRUE(fast);
  EXPECT_EQ(health->body, "ok");
  EXPECT_EQ(fast->body, "hello, fast\n");
  // A request queued behind a hanging validation would wait for most of the 3 s, so 1 s separates
  // the two cases and leaves room for a slow machine.
  EXPECT_LT(took, 1s);

  // The slow sign-ins must still finish with their own name, not time out or pick up the answer
  // for "fast".
  for (auto& answer : hanging) {
    const auto response = answer.get();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "hello, slow\n");
  }
}

// With a fixed public address, whatever address the request claims, the CAS server is asked
// about this service and the browser is sent back to it.
struct ForgedAddressCase {
  std::string name;
  // These lines are added to both requests of the test; an empty list leaves just the usual
  // headers.
  std::vector<std::string> header_lines;
};

void PrintTo(const ForgedAddressCase& row, std::ostream* out) {
  *out << row.name;
}

class PublicAddressTest : public RowsOverEachStore<SignInFixture, ForgedAddressCase> {
 protected:
  void adjust_settings(backend::ServiceSettings& settings) override {
    // The parse result is dereferenced unchecked, which holds as long as the literal is a valid
    // absolute URL.
    settings.public_address = *url::parse_absolute_url("https://app.example.edu:8443");
  }
};

// The login redirect and the validation must name the same service, or the CAS server would refuse
// the ticket it issued. Both are therefore compared with the public address, including its port
// and the path and query of the request.
TEST_P(PublicAddressTest, RequestHeadersDoNotChangeTheServiceUrl) {
  accept_tickets_for("alice");
  const auto login = get("/a?x=1", row().header_lines);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 302);
  EXPECT_EQ(login->header("Location"),
            login_location(cas_, "https%3A%2F%2Fapp.example.edu%3A8443%2Fa%3Fx%3D1"));

  const auto signed_in = get("/a?x=1&ticket=ST-1", row().header_lines);
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(signed_in->body, "hello, alice\n");
  const auto seen = cas_.requests();
  ASSERT_THAT(seen, SizeIs(1));
  EXPECT_EQ(seen[0].query, "service=https%3A%2F%2Fapp.example.edu%3A8443%2Fa%3Fx%3D1&ticket=ST-1");
}

// The first row forges nothing: the request's own address already differs from the public one. The
// last row holds characters that do not belong in a host name, and it must neither break the
// request nor leak into the URL.
INSTANTIATE_TEST_SUITE_P(
    Forgeries, PublicAddressTest,
    rows_over_each_store(::testing::Values(
        ForgedAddressCase{"HostOfTheRequest", {}},
        ForgedAddressCase{"ForwardedHostAndScheme",
                          {"X-Forwarded-Host: other-app.example.edu", "X-Forwarded-Proto: http"}},
        ForgedAddressCase{"ForwardedHostNoUrlCouldHold", {"X-Forwarded-Host: u@evil/x"}})),
    row_and_store_name<ForgedAddressCase>);

}  // namespace
}  // namespace greeter::testing

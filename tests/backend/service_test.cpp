// The service over real sockets: cookies, redirects, routing and the service URL.
#include "tests/backend/service_fixture.hpp"

#include <gmock/gmock.h>

#include <ostream>

namespace greeter::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::SizeIs;

// The service URL must already be percent-encoded, as it is appended unchanged. The tables below
// therefore spell out the exact encoded bytes they expect.
std::string login_url(const FakeCasServer& cas, std::string_view encoded_service) {
  return cas.base_url() + "/login?service=" + std::string(encoded_service);
}

TEST_F(ServiceTest, FirstRequestGetsOneCookieAndTheExactLoginRedirect) {
  const auto response = get("/");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 302);
  const auto cookies = response->header_values("Set-Cookie");
  ASSERT_THAT(cookies, SizeIs(1));
  // MatchesRegex must match the whole line, so an extra attribute would fail the test too. 86400
  // seconds is one day, 24 * 60 * 60.
  EXPECT_THAT(cookies[0], MatchesRegex("_cas_session=[a-zA-Z0-9]{64}; Max-Age=86400"));
  EXPECT_EQ(response->header("Location"), login_url(cas_, "http%3A%2F%2Fexample.test%3A8080%2F"));
  EXPECT_EQ(response->header("Content-Type"), "text/html; charset=utf-8");
  // The redirect body repeats the Location value as a link, so a change to the login URL shows up
  // in both checks.
  EXPECT_EQ(response->body, "<a href=\"" + login_url(cas_, "http%3A%2F%2Fexample.test%3A8080%2F") +
                                "\">Found</a>.\n\n");
}

TEST_F(ServiceTest, HealthReplyCarriesANewCookieAndNothingElse) {
  const auto response = get("/healthz");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "ok");
  EXPECT_EQ(response->header("Content-Length"), "2");
  EXPECT_EQ(response->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(response->has_header("Date"));
  // The health route needs no sign-in, yet a browser without a cookie is still given one there.
  EXPECT_THAT(response->header_values("Set-Cookie"), SizeIs(1));
}

TEST_F(ServiceTest, HeadGetsTheHeadersWithoutABody) {
  const auto health = exchange(port(), request_bytes("HEAD", "/healthz"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // A HEAD reply announces the length that GET would send, the 2 bytes of "ok", while the body
  // itself stays empty.
  EXPECT_EQ(health->header("Content-Length"), "2");
  EXPECT_EQ(health->body, "");
  const auto redirect = exchange(port(), request_bytes("HEAD", "/"));
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 302);
  EXPECT_EQ(redirect->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(redirect->body, "");
}

// Two cookie lines are expected, and their order matters: the first issues a new identifier for
// the browser that came without one, the second expires that same identifier. A browser applies
// them in turn and ends up with no cookie.
TEST_F(ServiceTest, SignOutWithoutCookieIssuesAndExpiresOneIdentifier) {
  const auto response = get("/logout");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->header("Location"), cas_.base_url() + "/logout");
  const auto cookies = response->header_values("Set-Cookie");
  ASSERT_THAT(cookies, SizeIs(2));
  EXPECT_THAT(cookies[0], HasSubstr("; Max-Age=86400"));
  // Comparing with the pair from the first line proves that both lines carry the same identifier,
  // which is random and cannot be written out here.
  EXPECT_EQ(cookies[1], cookie_pair(cookies[0]) + "; Max-Age=0");
}

TEST_F(ServiceTest, KnownCookieIsNotIssuedAgain) {
  // Neither the unrelated cookie in front nor the second _cas_session pair makes the service issue
  // a new identifier.
  const auto response = get("/healthz", {"Cookie: other=1; _cas_session=abc; _cas_session=second"});
  ASSERT_TRUE(response);
  EXPECT_FALSE(response->has_header("Set-Cookie"));
  const auto signed_out = get("/logout", {"Cookie: _cas_session=\"quoted\""});
  ASSERT_TRUE(signed_out);
  // The quotes around the value come back as sent: the line that expires the cookie must not strip
  // them. It is also the only line, since the cookie was already known.
  EXPECT_THAT(signed_out->header_values("Set-Cookie"),
              ElementsAre("_cas_session=\"quoted\"; Max-Age=0"));
}

// A request target that is not in clean form and the Location it should be redirected to. The name
// becomes the test's name.
struct CleaningCase {
  std::string name;
  std::string target;
  std::string location;
};

void PrintTo(const CleaningCase& row, std::ostream* out) {
  *out << row.name;
}

class PathCleaningTest : public ServiceTest, public ::testing::WithParamInterface<CleaningCase> {};

TEST_P(PathCleaningTest, RedirectsToTheCleanPathAfterTheGateRan) {
  const auto response = get(GetParam().target);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 301);
  EXPECT_EQ(response->header("Location"), GetParam().location);
  EXPECT_EQ(response->body, "<a href=\"" + GetParam().location + "\">Moved Permanently</a>.\n\n");
  // The cookie line on a plain path redirect is the evidence that the gate ran before the path was
  // cleaned.
  EXPECT_THAT(response->header_values("Set-Cookie"), SizeIs(1));
}

// Cleaning touches the path only. In "/a/../logout?x=1" the ".." removes "a", which leaves
// "/logout", and the query is appended as it was.
INSTANTIATE_TEST_SUITE_P(
    Paths, PathCleaningTest,
    ::testing::Values(CleaningCase{"DoubleSlash", "//healthz", "/healthz"},
                      CleaningCase{"DotDotWithQuery", "/a/../logout?x=1", "/logout?x=1"},
                      CleaningCase{"DotSegmentKeepsTrailingSlash", "/a/./b/", "/a/b/"}),
    [](const auto& row) { return row.param.name; });

TEST_F(ServiceTest, HtmlInRedirectTargetIsEscapedInTheBody) {
  // The double slash is there to force a cleaning redirect, whose body quotes the target. The
  // query then brings in all five characters that need escaping in HTML.
  const auto response = get("//x?a=\"'&<>");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "<a href=\"/x?a=&#34;&#39;&amp;&lt;&gt;\">Moved Permanently</a>.\n\n");
}

TEST_F(ServiceTest, OnlyTheExactPathsReachHealthAndSignOut) {
  // Each target is close to a special route but not equal to it, so it must end at the gate's
  // login redirect. "/x?y=1" is an ordinary path for comparison.
  for (const std::string target : {"/healthz/", "/healthz/x", "/HEALTHZ", "/logout/x", "/x?y=1"}) {
    const auto response = get(target);
    ASSERT_TRUE(response) << target;
    EXPECT_EQ(response->status, 302) << target;
    EXPECT_THAT(response->header("Location"), HasSubstr("/cas/login?service=")) << target;
  }
  const auto post = get("/", {}, "POST");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 302);
  EXPECT_EQ(post->body, "");  // only GET gets the link body
}

// This request is about the server as a whole and not a path, so it gets an empty 200 before the
// gate can issue a cookie.
TEST_F(ServiceTest, OptionsAsteriskIsAnsweredByTheServerWithoutCookie) {
  const auto response = exchange(port(), "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->header("Content-Length"), "0");
  EXPECT_FALSE(response->has_header("Set-Cookie"));
}

TEST_F(ServiceTest, AsteriskTargetForOtherMethodsIsABadRequestThatCloses) {
  // A TestConnection is used because the test goes on to watch the connection after the reply. The
  // request does not ask for a close, so the closing is the server's own decision.
  TestConnection connection(port());
  connection.send("GET * HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto response = connection.receive();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 400);
  EXPECT_EQ(response->body, "");
  EXPECT_EQ(response->header("Connection"), "close");
  EXPECT_TRUE(connection.closed_by_server());
}

// A CONNECT target is a host and port with no path, so not even the "/" route takes it and no
// login redirect follows.
TEST_F(ServiceTest, ConnectWithoutPathIsNotFound) {
  const auto response = exchange(port(), "CONNECT example.test:443 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, "404 page not found\n");
  EXPECT_EQ(response->header("X-Content-Type-Options"), "nosniff");
}

// The raw bytes of a request, blank line included, and the service URL expected from it in
// percent-encoded form.
struct ServiceUrlCase {
  std::string name;
  std::string request;
  std::string encoded_service;
};

void PrintTo(const ServiceUrlCase& row, std::ostream* out) {
  *out << row.name;
}

// The service URL's rules are tabled in service_url_test.cpp; these rows take it through the
// server, from the raw request to the login redirect.
class ServiceUrlTest : public ServiceTest, public ::testing::WithParamInterface<ServiceUrlCase> {};

TEST_P(ServiceUrlTest, LoginRedirectCarriesTheServiceUrl) {
  const auto response = exchange(port(), GetParam().request);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->header("Location"), login_url(cas_, GetParam().encoded_service));
}

// Expected values are encoded twice where the request held an escape. In the first row "/a%20b"
// keeps its escape in the service URL, and encoding that URL turns "%" into "%25", giving
// "a%2520b". The ticket is dropped and the remaining parameters are sorted by name, so x comes
// before y.
INSTANTIATE_TEST_SUITE_P(
    Requests, ServiceUrlTest,
    ::testing::Values(
        ServiceUrlCase{"EscapedPathKeptQuerySortedTicketRemoved",
                       "GET /a%20b?y=~&x=1+2&ticket=T HTTP/1.1\r\nHost: example.test\r\n\r\n",
                       "http%3A%2F%2Fexample.test%2Fa%2520b%3Fx%3D1%2B2%26y%3D~"},
        ServiceUrlCase{"Http10WithoutHostHasEmptyHost", "GET /p HTTP/1.0\r\n\r\n",
                       "http%3A%2F%2F%2Fp"},
        ServiceUrlCase{"ForwardedSchemeAndHost",
                       "GET /a?b=1&ticket=ST-1 HTTP/1.1\r\nHost: inner:8080\r\n"
                       "X-Forwarded-Proto: HTTPS\r\nX-Forwarded-Host: example.test\r\n\r\n",
                       "https%3A%2F%2Fexample.test%2Fa%3Fb%3D1"},
        ServiceUrlCase{"InvalidPathBytesReEscaped", "GET /a|b HTTP/1.1\r\nHost: h\r\n\r\n",
                       "http%3A%2F%2Fh%2Fa%257Cb"},
        // Read back as an address, "#" would begin a fragment: the query ends there.
        ServiceUrlCase{"QueryEndsAtNumberSign", "GET /a?b=2&a=1#x&c=3 HTTP/1.1\r\nHost: h\r\n\r\n",
                       "http%3A%2F%2Fh%2Fa%3Fa%3D1%26b%3D2"}),
    [](const auto& row) { return row.param.name; });

// Header lines that lead to a service URL which cannot be parsed, and the error text expected in
// the reply.
struct BrokenServiceUrlCase {
  std::string name;
  std::string host_lines;
  std::string error;
};

void PrintTo(const BrokenServiceUrlCase& row, std::ostream* out) {
  *out << row.name;
}

class BrokenServiceUrlTest : public ServiceTest,
                             public ::testing::WithParamInterface<BrokenServiceUrlCase> {};

TEST_P(BrokenServiceUrlTest, SignInRedirectAnswers500AndKeepsTheCookieLine) {
  // Only the blank line that ends the headers is added here, so host_lines must end each of its
  // own lines with "\r\n".
  const auto response = exchange(port(), "GET /p HTTP/1.1\r\n" + GetParam().host_lines + "\r\n");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 500);
  EXPECT_EQ(response->body, GetParam().error + "\n");
  EXPECT_EQ(response->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response->header("X-Content-Type-Options"), "nosniff");
  // The cookie is still issued although the redirect failed: the error reply must not drop header
  // lines already set.
  EXPECT_THAT(response->header_values("Set-Cookie"), SizeIs(1));
}

// Both rows fail when the assembled URL is parsed. "abc" is not a port number. A scheme cannot
// start with a digit, so "1x:" is read as a path segment holding a colon, which explains the
// wording of that error.
INSTANTIATE_TEST_SUITE_P(
    Hosts, BrokenServiceUrlTest,
    ::testing::Values(
        BrokenServiceUrlCase{
            "NonNumericPort", "Host: example.test:abc\r\n",
            "parse \"http://example.test:abc/p\": invalid port \":abc\" after host"},
        BrokenServiceUrlCase{"ForwardedSchemeInvalid", "Host: h\r\nX-Forwarded-Proto: 1x\r\n",
                             "parse \"1x://h/p\": first path segment in URL cannot contain colon"}),
    [](const auto& row) { return row.param.name; });

TEST_F(ServiceTest, HeaderValuesTheServiceWritesNeverCarryLineBreaks) {
  // A forwarded host cannot hold CR or LF on the wire, but a percent escape decodes to one.
  const auto response = exchange(port(), "GET /%0d%0aX:%20y HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 302);
  // Had the escapes been decoded and written raw, the line break would have ended the Location
  // line and "X: y" would have become a header of its own. Instead each "%" is encoded once more,
  // so "%0d" arrives as "%250d".
  EXPECT_FALSE(response->has_header("X"));
  EXPECT_THAT(response->header("Location"), HasSubstr("%250d%250aX"));
}

}  // namespace
}  // namespace greeter::testing

namespace greeter::testing {
namespace {

// Moves the session clock instead of waiting. The real clock keeps running underneath the offset,
// so the checks sit on either side of the limit of 86400 seconds and not exactly on it.
TEST_F(ServiceTest, SignInLastsOneDayToTheSecond) {
  accept_tickets_for("alice");
  const std::string cookie = sign_in("ST-1");
  ASSERT_FALSE(cookie.empty());

  // One second before the end of the day the session must still be good.
  advance_session_clock(std::chrono::seconds(86399));
  const auto last_second = get("/", {"Cookie: " + cookie});
  ASSERT_TRUE(last_second);
  EXPECT_EQ(last_second->status, 200);
  EXPECT_EQ(last_second->body, "hello, alice\n");

  // The offset is now 86399 + 2 = 86401 seconds, past the limit. The request just before did not
  // extend the session, which counts from sign-in and not from last use.
  advance_session_clock(std::chrono::seconds(2));
  const auto expired = get("/", {"Cookie: " + cookie});
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, 302);
  // An expired session is like one never bound: nothing to expire, no new cookie.
  EXPECT_FALSE(expired->has_header("Set-Cookie"));
}

}  // namespace
}  // namespace greeter::testing

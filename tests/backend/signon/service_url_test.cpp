// The service URL built from a request's target and headers, without a server around it.
#include "backend/signon/service_url.hpp"

#include "http/request_checks.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace greeter::signon {
namespace {

// The request constructor takes a body source, so the tests hand it one that has nothing to give.
// read_body returns a default BodyResult without suspending; building the URL happens in one plain
// call, with no I/O context to run a coroutine on.
class NoBody final : public http::BodySource {
 public:
  boost::asio::awaitable<http::BodyResult> read_body(std::size_t) override {
    co_return http::BodyResult{};
  }
};

// Rows fill these fields by position, so a new field belongs at the end with a default, or the
// rows below shift. A row expects either a URL or an error, and an empty service_url selects the
// error.
struct ServiceUrlCase {
  std::string name;
  std::string target;
  // Order matters twice: the test takes the request's host from the first field only when that is
  // named exactly "Host", and a repeated X-Forwarded-Host is settled by whichever comes first.
  // With no fields the host is "".
  std::vector<http::HeaderField> headers;  // Host first, when there is one
  std::string public_address;              // empty: none
  std::string service_url;                 // empty: it cannot be built, and `error` says why
  std::string error = "";
};

// GoogleTest finds this through the namespace of its argument, so it must stay beside the struct.
// Failures then show the row's name instead of a dump of its bytes.
void PrintTo(const ServiceUrlCase& row, std::ostream* out) {
  *out << row.name;
}

class ServiceUrlFromRequestTest : public ::testing::TestWithParam<ServiceUrlCase> {};

TEST_P(ServiceUrlFromRequestTest, IsTheRequestsOwnAddressWithoutTheCasParameters) {
  const ServiceUrlCase& row = GetParam();
  // Declared at this level so that it lives until the test ends: whatever the split target refers
  // to in it stays valid while the request is in use.
  std::string decoded_path;
  const auto parts = http::split_target(row.target, false, decoded_path);
  // A fatal check, because *parts is dereferenced below; a target that cannot be split ends the
  // row here.
  ASSERT_TRUE(parts);
  const http::Headers headers(row.headers);
  const std::string_view host =
      row.headers.empty() || row.headers[0].name != "Host" ? "" : row.headers[0].value;
  NoBody body;
  const http::Request request(headers, "GET", row.target, 11, *parts, host, body);
  std::optional<url::Url> public_address;
  if (!row.public_address.empty()) {
    const auto parsed = url::parse_absolute_url(row.public_address);
    ASSERT_TRUE(parsed);
    public_address = *parsed;
  }

  const auto built = service_url(request, public_address);

  if (row.service_url.empty()) {
    // The streamed *built is evaluated only when the check fails, that is when a URL was built
    // after all, so reading it is valid and shows the unwanted URL. The other branch reads
    // built.error() on the same terms.
    ASSERT_FALSE(built) << *built;
    EXPECT_EQ(built.error(), row.error);
  } else {
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(*built, row.service_url);
  }
}

// Parameters are sorted by key, and repeated keys keep their order: "k&b=2&a=1&b=1" becomes
// "a=1&b=2&b=1&k=", the bare key gaining its "=". A pair that holds a semicolon or a bad escape is
// dropped whole, so "a=1;b&c=%zz&d=4" leaves "d=4". A lone "?" survives, but goes when removing a
// CAS parameter empties the query. The lambda at the end turns row names into test names, so they
// must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Requests, ServiceUrlFromRequestTest,
    ::testing::Values(
        ServiceUrlCase{"EscapedPathKeptQuerySortedTicketRemoved",
                       "/a%20b?y=~&x=1+2&ticket=T",
                       {{"Host", "example.test"}},
                       "",
                       "http://example.test/a%20b?x=1+2&y=~"},
        ServiceUrlCase{
            "HostWithPort", "/", {{"Host", "example.test:8080"}}, "", "http://example.test:8080/"},
        ServiceUrlCase{"LoneQuestionMarkStays",
                       "/a?",
                       {{"Host", "example.test"}},
                       "",
                       "http://example.test/a?"},
        ServiceUrlCase{"QuestionMarkGoesWithTheLastParameter",
                       "/a?ticket=T",
                       {{"Host", "h"}},
                       "",
                       "http://h/a"},
        ServiceUrlCase{"AllCasParametersRemoved",
                       "/a?gateway=1&renew=1&service=x&ticket=",
                       {{"Host", "h"}},
                       "",
                       "http://h/a"},
        ServiceUrlCase{"NoHostGivesAnEmptyHost", "/p", {}, "", "http:///p"},
        ServiceUrlCase{"ForwardedSchemeLowerCasedAndHost",
                       "/a?b=1&ticket=ST-1",
                       {{"Host", "inner:8080"},
                        {"X-Forwarded-Proto", "HTTPS"},
                        {"X-Forwarded-Host", "example.test"}},
                       "",
                       "https://example.test/a?b=1"},
        ServiceUrlCase{"FirstForwardedHostCounts",
                       "/",
                       {{"Host", "h"},
                        {"X-Forwarded-Host", "one.example"},
                        {"X-Forwarded-Host", "two.example"}},
                       "",
                       "http://one.example/"},
        ServiceUrlCase{"EmptyForwardedHeadersIgnored",
                       "/",
                       {{"Host", "h"}, {"X-Forwarded-Proto", ""}, {"X-Forwarded-Host", ""}},
                       "",
                       "http://h/"},
        ServiceUrlCase{"InvalidPathBytesReEscaped", "/a|b", {{"Host", "h"}}, "", "http://h/a%7Cb"},
        // Read back as an address, "#" would begin a fragment: the query ends there.
        ServiceUrlCase{
            "QueryEndsAtNumberSign", "/a?b=2&a=1#x&c=3", {{"Host", "h"}}, "", "http://h/a?a=1&b=2"},
        ServiceUrlCase{"KeyWithoutValueAndRepeatedKeys",
                       "/?k&b=2&a=1&b=1",
                       {{"Host", "h"}},
                       "",
                       "http://h/?a=1&b=2&b=1&k="},
        ServiceUrlCase{"PairsWithSemicolonOrBadEscapeDropped",
                       "/?a=1;b&c=%zz&d=4",
                       {{"Host", "h"}},
                       "",
                       "http://h/?d=4"},
        ServiceUrlCase{"PublicAddressOverHostAndForwardedHeaders",
                       "/a?x=1&ticket=ST-1",
                       {{"Host", "h"},
                        {"X-Forwarded-Host", "other-app.example.edu"},
                        {"X-Forwarded-Proto", "http"}},
                       "https://app.example.edu:8443",
                       "https://app.example.edu:8443/a?x=1"},
        ServiceUrlCase{"PublicAddressOverAForwardedHostNoUrlCouldHold",
                       "/a",
                       {{"Host", "h"}, {"X-Forwarded-Host", "u@evil/x"}},
                       "https://app.example.edu",
                       "https://app.example.edu/a"},
        ServiceUrlCase{"NonNumericPort",
                       "/p",
                       {{"Host", "example.test:abc"}},
                       "",
                       "",
                       "parse \"http://example.test:abc/p\": invalid port \":abc\" after host"},
        ServiceUrlCase{"ForwardedHostWithSlash",
                       "/p",
                       {{"Host", "h"}, {"X-Forwarded-Host", "a/b"}},
                       "",
                       "",
                       "parse \"http://a/b/p\": invalid character \"/\" in host name"},
        ServiceUrlCase{"ForwardedHostWithAt",
                       "/p",
                       {{"Host", "h"}, {"X-Forwarded-Host", "u@h"}},
                       "",
                       "",
                       "parse \"http://u@h/p\": invalid character \"@\" in host name"},
        ServiceUrlCase{"ForwardedSchemeInvalid",
                       "/p",
                       {{"Host", "h"}, {"X-Forwarded-Proto", "1x"}},
                       "",
                       "",
                       "parse \"1x://h/p\": first path segment in URL cannot contain colon"}),
    [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace greeter::signon

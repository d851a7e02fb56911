// Hostile requests through the whole service over real sockets: oversized and malformed
// cookies, huge and odd queries, bytes that are not UTF-8, and line breaks aimed at the
// header lines the service writes. Each gets its one specified answer, with no header line
// the service did not mean to write, and the service goes on serving.
#include "tests/backend/service_fixture.hpp"

#include <gmock/gmock.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace greeter::testing {
namespace {

using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::SizeIs;

// Stands for the fake CAS server's base URL, which holds its port.
constexpr std::string_view kCas = "{cas}";
// Stands for a freshly issued session cookie line.
const std::string kFreshCookie = "{fresh}";
const std::string kLogout = std::string(kCas) + "/logout";

// The login URL for the service URL http://example.test:8080/ followed by the encoded tail.
std::string login_for(std::string_view encoded_tail = "") {
  return std::string(kCas) + "/login?service=http%3A%2F%2Fexample.test%3A8080%2F" +
         std::string(encoded_tail);
}

struct HostileRequest {
  std::string name;
  std::string raw;
  unsigned status;
  std::string location{};              // "" for none; may start with kCas
  std::vector<std::string> cookies{};  // the Set-Cookie lines, each exact or kFreshCookie
};

void PrintTo(const HostileRequest& row, std::ostream* out) {
  *out << row.name;
}

// Asks the server to close after the reply, so the raw reply ends with the connection.
std::string request(std::string_view target, std::vector<std::string> lines = {}) {
  lines.push_back("Connection: close");
  return request_bytes("GET", target, std::move(lines));
}

std::string repeated(std::string_view text, std::size_t times) {
  std::string result;
  result.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) result += text;
  return result;
}

// A reply's status line and header lines as they came, each line split at its first ": ".
// Read raw rather than through an HTTP parser, which would fold or refuse a smuggled line
// and would not take header values of a megabyte.
struct RawReply {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> malformed_lines;  // without ": ", or holding a lone CR or LF

  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> found;
    for (const auto& [header, value] : headers) {
      if (header == name) found.push_back(value);
    }
    return found;
  }
};

RawReply read_raw_reply(std::string_view bytes) {
  RawReply reply;
  const std::string_view head = bytes.substr(0, bytes.find("\r\n\r\n"));
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end - start);
    if (start == 0) {
      reply.status_line = line;
    } else if (const auto colon = line.find(": ");
               colon == std::string_view::npos || line.find_first_of("\r\n") != line.npos) {
      reply.malformed_lines.emplace_back(line);
    } else {
      reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  return reply;
}

// The header lines the service writes; anything else in a reply was smuggled in.
bool is_written_by_the_service(const std::string& name) {
  static const std::set<std::string> kNames = {
      "Set-Cookie", "Location",   "Content-Type",           "Content-Length",
      "Date",       "Connection", "X-Content-Type-Options", "Transfer-Encoding"};
  return kNames.contains(name);
}

class HostileInputTest : public ServiceTest,
                         public ::testing::WithParamInterface<HostileRequest> {};

TEST_P(HostileInputTest, GetsItsAnswerAndNoSmuggledHeaderAndTheServiceGoesOn) {
  const HostileRequest& row = GetParam();
  TestConnection connection(port());
  connection.send(row.raw);
  const RawReply reply = read_raw_reply(connection.read_until_close());
  EXPECT_THAT(reply.status_line, ::testing::StartsWith("HTTP/1.1 " + std::to_string(row.status)));

  std::string location = row.location;
  if (location.starts_with(kCas)) location.replace(0, kCas.size(), cas_.base_url());
  EXPECT_EQ(reply.values("Location"),
            location.empty() ? std::vector<std::string>{} : std::vector<std::string>{location});
  const auto cookies = reply.values("Set-Cookie");
  ASSERT_THAT(cookies, SizeIs(row.cookies.size()));
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    if (row.cookies[i] == kFreshCookie) {
      EXPECT_THAT(cookies[i], MatchesRegex("_cas_session=[a-zA-Z0-9]{64}; Max-Age=86400"));
    } else {
      EXPECT_EQ(cookies[i], row.cookies[i]);
    }
  }
  EXPECT_THAT(reply.malformed_lines, IsEmpty());
  for (const auto& [name, value] : reply.headers) {
    EXPECT_TRUE(is_written_by_the_service(name)) << name << ": " << value.substr(0, 200);
  }

  const auto health = get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "ok");
}

const std::string kIdentifier(64, 's');
const std::string kQueryText(1'000'000, 'q');

INSTANTIATE_TEST_SUITE_P(
    Requests, HostileInputTest,
    ::testing::Values(
        // Cookies
        HostileRequest{"LongSessionCookieIsJustAnUnknownSession",
                       request("/", {"Cookie: _cas_session=" + std::string(60'000, 'a')}), 302,
                       login_for()},
        HostileRequest{"SessionCookieAfterTenThousandPairs",
                       request("/logout", {"Cookie: " + repeated("x=1; ", 10'000) +
                                           "_cas_session=" + kIdentifier}),
                       302,
                       kLogout,
                       {"_cas_session=" + kIdentifier + "; Max-Age=0"}},
        HostileRequest{"SessionCookieAfterTenThousandCookieLines",
                       request("/logout",
                               [] {
                                 std::vector<std::string> lines(10'000, "Cookie: x=1");
                                 lines.push_back("Cookie: _cas_session=" + kIdentifier);
                                 return lines;
                               }()),
                       302,
                       kLogout,
                       {"_cas_session=" + kIdentifier + "; Max-Age=0"}},
        HostileRequest{"MalformedCookiePairsAreSkipped",
                       request("/", {"Cookie: ;; =x; _cas_session=\"x; _cas_session=a\\b; "
                                     "_cas_session=\"a\"b\"; _cas_session=caf\xe9"}),
                       302,
                       login_for(),
                       {kFreshCookie}},
        HostileRequest{"AttributesInAQuotedValueStayInsideTheQuotes",
                       request("/logout", {"Cookie: _cas_session=\"a, Max-Age=9\""}),
                       302,
                       kLogout,
                       {"_cas_session=\"a, Max-Age=9\"; Max-Age=0"}},
        // Queries
        HostileRequest{"MegabyteQuery",
                       request("/?q=" + kQueryText),
                       302,
                       login_for("%3Fq%3D" + kQueryText),
                       {kFreshCookie}},
        HostileRequest{"TwoHundredThousandParameters",
                       request("/?" + repeated("k=v&", 200'000)),
                       302,
                       login_for("%3F" + repeated("k%3Dv%26", 199'999) + "k%3Dv"),
                       {kFreshCookie}},
        HostileRequest{"OddPairs",
                       request("/?&&=&==x&y==&ticket&+=+&%41=%42"),
                       302,
                       login_for("%3F%3D%26%3D%253Dx%26%2B%3D%2B%26A%3DB%26y%3D%253D"),
                       {kFreshCookie}},
        HostileRequest{"InvalidPercentEscapesDropTheirPairs",
                       request("/?a=%zz&b=%4&c=%%41&d=ok"),
                       302,
                       login_for("%3Fd%3Dok"),
                       {kFreshCookie}},
        // Bytes that are not UTF-8
        HostileRequest{"NonUtf8Path",
                       request("/caf\xe9/\xff"),
                       302,
                       login_for("caf%25E9%2F%25FF"),
                       {kFreshCookie}},
        HostileRequest{"NonUtf8Query",
                       request("/?q=\xff\xfe"),
                       302,
                       login_for("%3Fq%3D%25FF%25FE"),
                       {kFreshCookie}},
        HostileRequest{"NonUtf8ForwardedHost",
                       request("/", {"X-Forwarded-Host: caf\xe9"}),
                       302,
                       std::string(kCas) + "/login?service=http%3A%2F%2Fcaf%E9%2F",
                       {kFreshCookie}},
        HostileRequest{"NonUtf8HostIsRefusedByTheServer",
                       "GET / HTTP/1.1\r\nHost: caf\xe9\r\nConnection: close\r\n\r\n",
                       400,
                       "",
                       {}},
        // Line breaks and NUL aimed at Location and Set-Cookie
        HostileRequest{"EscapedLineBreakInQuery",
                       request("/?a=%0d%0aX-Injected:%201"),
                       302,
                       login_for("%3Fa%3D%250D%250AX-Injected%253A%2B1"),
                       {kFreshCookie}},
        HostileRequest{"EscapedLineBreakAndNulInACleanedPath",
                       request("//x%0d%0aX-Injected:%201%00"),
                       301,
                       "/x%0d%0aX-Injected:%201%00",
                       {kFreshCookie}},
        // Browsers read a backslash as "/": "/\\evil.test/" would lead them to another site.
        HostileRequest{"BackslashInACleanedPath",
                       request("/\\evil.test/./"),
                       301,
                       "/%5Cevil.test/",
                       {kFreshCookie}},
        HostileRequest{"FoldedForwardedHost",
                       request("/", {"X-Forwarded-Host: a", " X-Injected: 1"}),
                       500,
                       "",
                       {kFreshCookie}},
        HostileRequest{"FoldedForwardedProto",
                       request("/", {"X-Forwarded-Proto: https", "\tX-Injected: 1"}),
                       500,
                       "",
                       {kFreshCookie}},
        HostileRequest{"EscapedLineBreakInForwardedHost",
                       request("/", {"X-Forwarded-Host: a%0d%0aX-Injected:1"}),
                       500,
                       "",
                       {kFreshCookie}},
        HostileRequest{"EscapedLineBreakInAbsoluteTargetHost",
                       request("http://a%0d%0aX-Injected:1/"),
                       500,
                       "",
                       {kFreshCookie}}),
    [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace greeter::testing

// Requests the server refuses itself: each is sent whole and one byte per write, since a
// parser that only looks at complete input can miss faults in input that arrives in pieces.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>

#include "http/reply_writer.hpp"
#include "tests/http/server_fixture.hpp"
#include "tests/support/http_test_client.hpp"

namespace greeter::http {
namespace {

using namespace std::string_literals;

struct MalformedRequest {
  const char* name;
  // Sent exactly as written. Rows with a NUL carry the s suffix, since a plain literal would be
  // cut at that byte and test a different request.
  std::string raw;
  unsigned status;
  std::string reason;  // after "<status> <phrase>: "; empty when the body is the status alone
};

// Several rows break more than one rule and so fix which complaint wins. HTTP/0.9 without a Host
// header gets 505, so the version is judged before the missing Host. When chunked and
// Content-Length meet, the one that comes later is blamed; but gzip followed by Content-Length is
// reported as a bad Transfer-Encoding with 400, although gzip alone gets 501.
const MalformedRequest kMalformedRequests[] = {
    {"MissingHostOnHttp11", "GET / HTTP/1.1\r\n\r\n", 400, "missing required Host header"},
    {"TwoHostHeaders", "GET / HTTP/1.1\r\nHost: a.test\r\nHost: b.test\r\n\r\n", 400,
     "too many Host headers"},
    {"HostWithBlank", "GET / HTTP/1.1\r\nHost: a b.test\r\n\r\n", 400, "malformed Host header"},
    {"HostWithSlash", "GET / HTTP/1.1\r\nHost: a.test/x\r\n\r\n", 400, "malformed Host header"},
    {"ConflictingContentLengths",
     "POST / HTTP/1.1\r\nHost: a.test\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400,
     "bad Content-Length"},
    {"NonNumericContentLength", "POST / HTTP/1.1\r\nHost: a.test\r\nContent-Length: 3x\r\n\r\nabc",
     400, "bad Content-Length"},
    {"ChunkedThenContentLength",
     "POST / HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
     400, "bad Content-Length"},
    {"ContentLengthThenChunked",
     "POST / HTTP/1.1\r\nHost: a.test\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
     400, "bad Transfer-Encoding"},
    {"OtherCodingThenContentLength",
     "POST / HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
     400, "bad Transfer-Encoding"},
    {"ChunkedOnHttp10",
     "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400,
     "bad Transfer-Encoding"},
    {"UnsupportedTransferEncoding",
     "POST / HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: gzip\r\n\r\n", 501,
     "unsupported transfer encoding"},
    {"ChunkedAfterAnotherCoding",
     "POST / HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501,
     "unsupported transfer encoding"},
    {"RequestLineWithoutVersion", "GET /\r\nHost: a.test\r\n\r\n", 400, "malformed request line"},
    {"RequestLineWithTwoBlanks", "GET  / HTTP/1.1\r\nHost: a.test\r\n\r\n", 400,
     "malformed request line"},
    {"MethodWithSeparator", "GE(T / HTTP/1.1\r\nHost: a.test\r\n\r\n", 400,
     "malformed request line"},
    {"MalformedVersion", "GET / HTTP/1.x\r\nHost: a.test\r\n\r\n", 400, "malformed HTTP version"},
    {"LowerCaseProtocolName", "GET / http/1.1\r\nHost: a.test\r\n\r\n", 400,
     "malformed HTTP version"},
    // Beast reads a version as eight bytes: a shorter one just before the blank line must be
    // answered, not waited on.
    {"VersionShorterThanEightBytes", "GET / HT\r\n\r\n", 400, "malformed HTTP version"},
    {"Http2", "GET / HTTP/2.0\r\nHost: a.test\r\n\r\n", 505, "unsupported protocol version"},
    {"Http2Preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505, "unsupported protocol version"},
    {"Http09", "GET / HTTP/0.9\r\n\r\n", 505, "unsupported protocol version"},
    {"HeaderNameWithBlank", "GET / HTTP/1.1\r\nHost: a.test\r\nBad Name: x\r\n\r\n", 400,
     "malformed MIME header line"},
    {"HeaderLineWithoutColon", "GET / HTTP/1.1\r\nHost: a.test\r\nNoColon\r\n\r\n", 400,
     "malformed MIME header line"},
    {"FirstHeaderLineFolded", "GET / HTTP/1.1\r\n Host: a.test\r\n\r\n", 400,
     "malformed MIME header line"},
    {"BareLineFeedsThroughout", "GET / HTTP/1.1\nHost: a.test\n\n", 400, "malformed request line"},
    {"BareLineFeedsInHeaderLines", "GET / HTTP/1.1\r\nHost: a.test\nX-Note: a\n\n", 400,
     "malformed MIME header line"},
    {"BareLineFeedBeforeCrLf", "GET / HTTP/1.1\r\nHost: a.test\nX-Note: a\r\n\r\n", 400,
     "malformed MIME header line"},
    {"BareCarriageReturn", "GET / HTTP/1.1\r\nHost: a.test\rX-Note: a\r\n\r\n", 400,
     "malformed MIME header line"},
    {"NulInTarget", "GET /a\0b HTTP/1.1\r\nHost: a.test\r\n\r\n"s, 400, "malformed request line"},
    {"NulInHeaderValue", "GET / HTTP/1.1\r\nHost: a.test\r\nX-Note: a\0b\r\n\r\n"s, 400,
     "malformed MIME header line"},
    {"NulInHeaderName", "GET / HTTP/1.1\r\nHost: a.test\r\nX-No\0te: a\r\n\r\n"s, 400,
     "malformed MIME header line"},
    {"MalformedPercentEscape", "GET /a%zz HTTP/1.1\r\nHost: a.test\r\n\r\n", 400,
     "malformed request URI"},
    {"TruncatedPercentEscape", "GET /a%2 HTTP/1.1\r\nHost: a.test\r\n\r\n", 400,
     "malformed request URI"},
    {"RelativeTarget", "GET a/b HTTP/1.1\r\nHost: a.test\r\n\r\n", 400, "malformed request URI"},
    {"UnknownExpectation", "GET / HTTP/1.1\r\nHost: a.test\r\nExpect: something\r\n\r\n", 417, ""},
};

enum class Delivery { whole, byte_by_byte };

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of its
// type. Without it a failure would print the struct as raw bytes.
void PrintTo(const MalformedRequest& request, std::ostream* out) {
  *out << request.name;
}

// A tuple parameter is printed element by element, so this and the overload above together
// describe a failing case.
void PrintTo(Delivery delivery, std::ostream* out) {
  *out << (delivery == Delivery::whole ? "whole" : "byte by byte");
}

// ServerTest is already a fixture, so only the parameter interface is added; TestWithParam would
// bring in a second ::testing::Test base.
class MalformedRequestTest
    : public ServerTest,
      public ::testing::WithParamInterface<std::tuple<MalformedRequest, Delivery>> {};

// Checks the refusal from every side: the answer itself, the close, that no request was recorded,
// and that the server still works afterwards.
TEST_P(MalformedRequestTest, IsRefusedAndTheConnectionClosed) {
  const auto& [request, delivery] = GetParam();
  testing::TestConnection connection(port());
  if (delivery == Delivery::whole) {
    connection.send(request.raw);
  } else {
    connection.send_byte_by_byte(request.raw);
  }
  const auto response = connection.receive();
  // Ends the test when no answer came, because the lines below dereference the response.
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, request.status);
  // Builds the body from its parts: 400 with the reason "malformed Host header" gives "400 Bad
  // Request: malformed Host header". An empty reason drops the colon too.
  std::string expected_body = std::to_string(request.status) + " ";
  expected_body += reason_phrase(request.status);
  if (!request.reason.empty()) expected_body += ": " + request.reason;
  EXPECT_EQ(response->body, expected_body);
  // After malformed input there is no reliable point where a next request would begin, so the
  // server must both announce the close and carry it out.
  EXPECT_EQ(response->header("Connection"), "close");
  EXPECT_TRUE(connection.closed_by_server());
  // Has to come before the exchange below, so that the /fresh request cannot be counted here.
  EXPECT_THAT(seen_requests(), ::testing::IsEmpty());

  // A new connection, since the old one is closed: one refused request must not stop the server
  // from answering others.
  const auto fresh = testing::exchange(port(), testing::request_bytes("GET", "/fresh"));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->status, 200u);
}

// Test names must be unique and free of blanks. Each row runs once per delivery, so the row's name
// alone would appear twice; the suffix gives MissingHostOnHttp11_Whole and
// MissingHostOnHttp11_ByteByByte.
std::string case_name(
    const ::testing::TestParamInfo<std::tuple<MalformedRequest, Delivery>>& case_info) {
  const MalformedRequest& request = std::get<0>(case_info.param);
  const bool whole = std::get<1>(case_info.param) == Delivery::whole;
  return std::string(request.name) + (whole ? "_Whole" : "_ByteByByte");
}

// Combine pairs every row with both deliveries, so a row added to the table becomes two tests. The
// order of its arguments sets the tuple order that the fixture and case_name rely on.
INSTANTIATE_TEST_SUITE_P(Table, MalformedRequestTest,
                         ::testing::Combine(::testing::ValuesIn(kMalformedRequests),
                                            ::testing::Values(Delivery::whole,
                                                              Delivery::byte_by_byte)),
                         case_name);

}  // namespace
}  // namespace greeter::http

// Raw bytes through one connection over an in-memory stream that ends after them, cut into reads
// of every size from one byte to all at once: the answers must not depend on the cut.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "tests/support/in_memory_connection.hpp"

namespace greeter::http {
namespace {

namespace asio = boost::asio;

// Reads the body and answers it back.
asio::awaitable<void> echo(Request& request, Response& response) {
  const BodyResult body = co_await request.read_body(1024);
  if (body.failed) response.status = 400;
  response.body = body.body;
}

// What the server answers when the client sends `raw` in reads of `read_size` bytes, then hangs up.
std::string replies_to(std::string_view raw, std::size_t read_size) {
  return testing::without_date_lines(testing::serve_raw_bytes(raw, read_size, echo));
}

std::vector<std::string> status_lines(std::string_view replies) {
  std::vector<std::string> lines;
  for (auto start = replies.find("HTTP/1."); start != std::string_view::npos;
       start = replies.find("HTTP/1.", start + 1)) {
    lines.emplace_back(replies.substr(start, replies.find('\r', start) - start));
  }
  return lines;
}

struct StreamCase {
  const char* name;
  std::string raw;
  std::vector<std::string> status_lines;  // of the replies, in order
  std::string ending;                     // what the replies end with, such as a refusal's body
};

const StreamCase kStreamCases[] = {
    {"PipelinedRequestsWithBodies",
     "POST / HTTP/1.1\r\nHost: a.test\r\nContent-Length: 5\r\n\r\nhello"
     "POST / HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
     "GET / HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n",
     {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
     ""},
    {"ContinueBeforeTheBody",
     "POST / HTTP/1.1\r\nHost: a.test\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi",
     {"HTTP/1.1 100 Continue", "HTTP/1.1 200 OK"},
     ""},
    // Beast reads a version as eight bytes: a shorter one just before the blank line must be
    // answered, not waited on.
    {"VersionShorterThanEightBytes",
     "GET / HT\r\n\r\n",
     {"HTTP/1.1 400 Bad Request"},
     "400 Bad Request: malformed HTTP version"},
    {"ShortVersionFollowedByMoreBytes",
     "POST /c\xa0\xa0t-Le& 60\r\n\r\n0H-Lengoh: 9\r\nshoort",
     {"HTTP/1.1 400 Bad Request"},
     "400 Bad Request: malformed HTTP version"},
    // A client that hangs up inside the header gets no answer, even when what it sent so far
    // is already malformed and came in one read.
    {"HangUpInsideAMalformedRequestLine", "eread*H\x07", {}, ""},
    {"HangUpAfterAMalformedHeaderLine", "GET / HTTP/1.1\r\nBad Name: x\r\n", {}, ""},
    {"HangUpAfterARequest",
     "GET / HTTP/1.1\r\nHost: a.test\r\n\r\nGET /next HTTP/1.1\r\n",
     {"HTTP/1.1 200 OK"},
     ""},
};

void PrintTo(const StreamCase& stream_case, std::ostream* out) {
  *out << stream_case.name;
}

class ConnectionStreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ConnectionStreamTest, AnswersTheSameHoweverTheBytesAreCut) {
  const StreamCase& stream_case = GetParam();
  const std::string whole = replies_to(stream_case.raw, stream_case.raw.size());
  EXPECT_THAT(status_lines(whole), ::testing::ElementsAreArray(stream_case.status_lines));
  EXPECT_THAT(whole, ::testing::EndsWith(stream_case.ending));
  for (std::size_t read_size = 1; read_size < stream_case.raw.size(); ++read_size) {
    SCOPED_TRACE("reads of " + std::to_string(read_size) + " bytes");
    EXPECT_EQ(replies_to(stream_case.raw, read_size), whole);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ConnectionStreamTest, ::testing::ValuesIn(kStreamCases),
                         [](const ::testing::TestParamInfo<StreamCase>& row) {
                           return std::string(row.param.name);
                         });

// Request line and headers together may take this many bytes.
constexpr std::size_t kHeaderLimit = 1024 * 1024 + 4096;

// A request whose header takes `size` bytes, nearly all of them in one line.
std::string request_with_one_long_line(std::size_t size) {
  const std::string start = "GET / HTTP/1.1\r\nHost: a.test\r\nX-Long: ";
  return start + std::string(size - start.size() - 4, 'x') + "\r\n\r\n";
}

struct LargeHeader {
  const char* name;
  std::size_t size;
  std::string status_line;
};

void PrintTo(const LargeHeader& header, std::ostream* out) {
  *out << header.name;
}

class LargeHeaderTest : public ::testing::TestWithParam<LargeHeader> {};

// Read sizes where the buffer's edges fall: around the first buffer and where it grows, an odd
// size that cuts the line endings anywhere, and the whole header but its last byte. (Single
// bytes are left to the table above: a megabyte of them takes long under the sanitizers.)
TEST_P(LargeHeaderTest, AnswersTheSameForEveryReadSizeThatMatters) {
  const std::string raw = request_with_one_long_line(GetParam().size);
  ASSERT_EQ(raw.size(), GetParam().size);
  const std::string whole = replies_to(raw, raw.size());
  EXPECT_THAT(status_lines(whole), ::testing::ElementsAre(GetParam().status_line));
  for (const std::size_t read_size :
       {std::size_t{999}, std::size_t{16383}, std::size_t{16384}, std::size_t{16385},
        std::size_t{65536}, std::size_t{524289}, raw.size() - 1}) {
    SCOPED_TRACE("reads of " + std::to_string(read_size) + " bytes");
    EXPECT_EQ(replies_to(raw, read_size), whole);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limit, LargeHeaderTest,
    ::testing::Values(LargeHeader{"OneLineJustUnderTheLimit", kHeaderLimit - 1, "HTTP/1.1 200 OK"},
                      LargeHeader{"BlockJustOverTheLimit", kHeaderLimit + 1,
                                  "HTTP/1.1 431 Request Header Fields Too Large"}),
    [](const ::testing::TestParamInfo<LargeHeader>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace greeter::http

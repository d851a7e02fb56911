/*
 * Checks the bytes the reply writer puts out by splitting them back into status line, header lines
 * and payload, then comparing these with a table of expected replies. A table row pairs a
 * handler's response with the framing of its connection, and headers are compared in order, so
 * position counts as much as content. Further tests cover the reuse of a response's line storage,
 * the refusal written without a response object, and the date text, which is read back as UTC
 * while the local zone is set elsewhere.
 */
#include "http/reply_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace greeter::http {
namespace {

using namespace std::string_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Marks an expected header whose value changes from run to run. Its name and position are still
// checked, and the test against it compares text, not pointers, since the expected value is a
// std::string.
constexpr const char* kAnyValue = "<any>";

// Holds copies, so it stays valid after the output it was split from is gone.
struct WrittenReply {
  std::string status_line;
  Headers headers;
  std::string payload;
};

// Without a blank line ending the headers the result stays empty, which then fails the status line
// check. The payload is kept raw: a chunked body still has its size lines and end marker.
WrittenReply split_reply(std::string_view bytes) {
  WrittenReply reply;
  const auto header_end = bytes.find("\r\n\r\n");
  if (header_end == std::string_view::npos) return reply;
  reply.payload = bytes.substr(header_end + 4);
  // Keeps the first CRLF of the blank line, so that the last header ends like the others and the
  // loop stops exactly at empty. In "S\r\nA: 1\r\n\r\n" the blank line is found at 7, the head is
  // the first 9 bytes, and after the status line "A: 1\r\n" remains.
  std::string_view head = bytes.substr(0, header_end + 2);
  auto line_end = head.find("\r\n");
  reply.status_line = head.substr(0, line_end);
  head.remove_prefix(line_end + 2);
  while (!head.empty()) {
    line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    // The first separator counts, so a value may hold another: "X-Note: a  X-Evil: 1 b c" is one
    // line named X-Note.
    const auto colon = line.find(": ");
    reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    head.remove_prefix(line_end + 2);
  }
  return reply;
}

// Adds the headers one by one, so repeated names stay separate and in order. A status of 0 stands
// for a handler that set none.
Response response_with(unsigned status, Headers headers, std::string body) {
  Response response;
  response.status = status;
  for (const auto& [name, value] : headers) response.add_header(name, value);
  response.body = std::move(body);
  return response;
}

std::string body_of(std::size_t size) {
  return std::string(size, 'x');
}

// Frames the data as a single chunk followed by the empty chunk that ends the body. The caller
// gives the size as text, which keeps the expected value apart from the writer's own conversion:
// 2049 is 8 * 256 + 1, hence "801".
std::string chunked(std::string_view data, std::string_view size_in_hex) {
  return std::string(size_in_hex) + "\r\n" + std::string(data) + "\r\n0\r\n\r\n";
}

TEST(WriteReply, CompletesFramesAndCleansTheHandlersReply) {
  // As the rows use them, the values are the HTTP version times ten, whether the request was a
  // HEAD, and whether the connection may stay open.
  const ReplyFraming http11{11, false, true};
  const ReplyFraming http11_closing{11, false, false};
  const ReplyFraming http10{10, false, false};
  const ReplyFraming http10_keep_alive{10, false, true};
  const ReplyFraming head{11, true, true};
  // The rows fix the boundary between framings: 2048 bytes still get a Content-Length, while 2049
  // go in a chunk on HTTP/1.1 and on HTTP/1.0 run until the connection closes. A HEAD reply
  // follows the same boundary for its length line but has no payload, so even without a length it
  // can keep the connection.
  const struct {
    const char* meaning;
    Response response;
    ReplyFraming framing;
    std::string status_line;
    Headers headers;  // everything written, in order; Date's value is not compared
    std::string payload;
    // The expected result of write_reply. It can be false although the framing allows keeping the
    // connection: a handler may ask for the close, and a long HTTP/1.0 body has no other end.
    bool keeps_connection;
  } rows[] = {
      {"no status means 200, a text body is sniffed",
       response_with(0, {}, "ok"),
       http11,
       "HTTP/1.1 200 OK",
       {{"Content-Type", "text/plain; charset=utf-8"},
        {"Date", kAnyValue},
        {"Content-Length", "2"}},
       "ok",
       true},
      {"an empty body has a zero length and no type",
       response_with(0, {}, ""),
       http11,
       "HTTP/1.1 200 OK",
       {{"Date", kAnyValue}, {"Content-Length", "0"}},
       "",
       true},
      {"2048 bytes have a length",
       response_with(201, {{"Content-Type", "text/plain"}}, body_of(2048)),
       http11,
       "HTTP/1.1 201 Created",
       {{"Content-Type", "text/plain"}, {"Date", kAnyValue}, {"Content-Length", "2048"}},
       body_of(2048),
       true},
      {"2049 bytes go in a chunk on HTTP/1.1",
       response_with(0, {{"Content-Type", "text/plain"}}, body_of(2049)),
       http11,
       "HTTP/1.1 200 OK",
       {{"Content-Type", "text/plain"}, {"Date", kAnyValue}, {"Transfer-Encoding", "chunked"}},
       chunked(body_of(2049), "801"),
       true},
      {"2049 bytes on HTTP/1.0 end with the connection",
       response_with(0, {{"Content-Type", "text/plain"}}, body_of(2049)),
       http10_keep_alive,
       "HTTP/1.0 200 OK",
       {{"Content-Type", "text/plain"}, {"Date", kAnyValue}},
       body_of(2049),
       false},
      {"HTTP/1.0 keep-alive is echoed",
       response_with(0, {{"Content-Type", "text/plain"}}, "ok"),
       http10_keep_alive,
       "HTTP/1.0 200 OK",
       {{"Content-Type", "text/plain"},
        {"Date", kAnyValue},
        {"Content-Length", "2"},
        {"Connection", "keep-alive"}},
       "ok",
       true},
      {"HTTP/1.0 without keep-alive says nothing and closes",
       response_with(0, {{"Content-Type", "text/plain"}}, "ok"),
       http10,
       "HTTP/1.0 200 OK",
       {{"Content-Type", "text/plain"}, {"Date", kAnyValue}, {"Content-Length", "2"}},
       "ok",
       false},
      {"HTTP/1.1 announces the close",
       response_with(0, {{"Content-Type", "text/plain"}}, "ok"),
       http11_closing,
       "HTTP/1.1 200 OK",
       {{"Content-Type", "text/plain"},
        {"Date", kAnyValue},
        {"Content-Length", "2"},
        {"Connection", "close"}},
       "ok",
       false},
      {"the handler may ask for the close",
       response_with(0, {{"Connection", "close"}, {"Content-Type", "text/plain"}}, "ok"),
       http11,
       "HTTP/1.1 200 OK",
       {{"Content-Type", "text/plain"},
        {"Date", kAnyValue},
        {"Content-Length", "2"},
        {"Connection", "close"}},
       "ok",
       false},
      {"the handler's framing lines give way to the server's",
       response_with(0,
                     {{"Content-Length", "99"},
                      {"Transfer-Encoding", "chunked"},
                      {"connection", "keep-alive"},
                      {"Content-Type", "text/plain"}},
                     "ok"),
       http11,
       "HTTP/1.1 200 OK",
       {{"Content-Type", "text/plain"}, {"Date", kAnyValue}, {"Content-Length", "2"}},
       "ok",
       true},
      {"HEAD gets the length of the body but not the body",
       response_with(0, {}, "hello"),
       head,
       "HTTP/1.1 200 OK",
       {{"Content-Type", "text/plain; charset=utf-8"},
        {"Date", kAnyValue},
        {"Content-Length", "5"}},
       "",
       true},
      {"HEAD of a long body gets no framing",
       response_with(0, {{"Content-Type", "text/plain"}}, body_of(3000)),
       head,
       "HTTP/1.1 200 OK",
       {{"Content-Type", "text/plain"}, {"Date", kAnyValue}},
       "",
       true},
      {"HEAD of an empty body gets no length",
       response_with(0, {}, ""),
       head,
       "HTTP/1.1 200 OK",
       {{"Date", kAnyValue}},
       "",
       true},
      {"204 carries no body, length or sniffed type",
       response_with(204, {}, "ignored"),
       http11,
       "HTTP/1.1 204 No Content",
       {{"Date", kAnyValue}},
       "",
       true},
      {"304 carries no body or length",
       response_with(304, {{"ETag", "\"v1\""}}, "ignored"),
       http11,
       "HTTP/1.1 304 Not Modified",
       {{"ETag", "\"v1\""}, {"Date", kAnyValue}},
       "",
       true},
      {"the handler's type and date are kept, repeated lines stay in order",
       response_with(302,
                     {{"Set-Cookie", "a=1"},
                      {"Content-Type", "text/html; charset=utf-8"},
                      {"Date", "Thu, 01 Jan 1970 00:00:00 GMT"},
                      {"Set-Cookie", "b=2"}},
                     "<a>"),
       http11,
       "HTTP/1.1 302 Found",
       {{"Set-Cookie", "a=1"},
        {"Content-Type", "text/html; charset=utf-8"},
        {"Date", "Thu, 01 Jan 1970 00:00:00 GMT"},
        {"Set-Cookie", "b=2"},
        {"Content-Length", "3"}},
       "<a>",
       true},
      {"CR, LF and NUL in values become blanks",
       response_with(0, {{"X-Note", "a\r\nX-Evil: 1\nb\0c"s}}, "ok"),
       http11,
       "HTTP/1.1 200 OK",
       {{"X-Note", "a  X-Evil: 1 b c"},
        {"Content-Type", "text/plain; charset=utf-8"},
        {"Date", kAnyValue},
        {"Content-Length", "2"}},
       "ok",
       true},
      {"lines with invalid names are dropped",
       response_with(
           0, {{"Bad Name", "1"}, {"", "2"}, {"X-A\r\nX-B", "3"}, {"X:Y", "4"}, {"X-Good", "5"}},
           "ok"),
       http11,
       "HTTP/1.1 200 OK",
       {{"X-Good", "5"},
        {"Content-Type", "text/plain; charset=utf-8"},
        {"Date", kAnyValue},
        {"Content-Length", "2"}},
       "ok",
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.meaning);
    // Text already in the output shows whether the writer appends or overwrites. Its five
    // characters are cut off before the reply is split.
    std::string out = "kept:";
    const bool keeps = write_reply(row.response, row.framing, out);
    ASSERT_TRUE(out.starts_with("kept:")) << "the reply is appended";
    const WrittenReply written = split_reply(std::string_view(out).substr(5));
    EXPECT_EQ(written.status_line, row.status_line);
    // Has to stop the test on a mismatch, because the loop below indexes both lists by the
    // expected size.
    ASSERT_EQ(written.headers.size(), row.headers.size()) << out;
    for (std::size_t i = 0; i < row.headers.size(); ++i) {
      EXPECT_EQ(written.headers[i].first, row.headers[i].first);
      if (row.headers[i].second != kAnyValue) {
        EXPECT_EQ(written.headers[i].second, row.headers[i].second);
      }
    }
    EXPECT_EQ(written.payload, row.payload);
    EXPECT_EQ(keeps, row.keeps_connection);
  }
}

// Copies the lines into plain pairs, which compare in order with an expected list and aren't
// affected by later changes to the response.
Headers lines_of(const Response& response) {
  return Headers(response.header_lines().begin(), response.header_lines().end());
}

// A reply's lines are reused from one reply to the next (and handed between replies), so a
// line removed or cleared must never come back.
TEST(ResponseLines, SetReplacesEveryEarlierLineAndClearedLinesNeverReturn) {
  Response response;
  response.add_header("A", "1");
  response.add_header("B", "2");
  response.add_header("a", "3");
  response.add_header("C", "4");
  // Names match whatever their case, so both A and a go. The new line lands behind B and C with
  // the spelling given here, not in the place of the first one removed.
  response.set_header("a", "5");
  EXPECT_EQ(lines_of(response), (Headers{{"B", "2"}, {"C", "4"}, {"a", "5"}}));
  EXPECT_EQ(*response.find_header("A"), "5");

  response.clear();
  EXPECT_TRUE(lines_of(response).empty());
  EXPECT_EQ(response.find_header("B"), nullptr);
  // Appending to the returned value shows that a new line starts out empty: text left from a line
  // before the clear would stand in front of "x=1".
  response.add_header_in_place("Set-Cookie") += "x=1";
  EXPECT_EQ(lines_of(response), (Headers{{"Set-Cookie", "x=1"}}));

  Response next;
  // Hands over the storage, not the lines in it: the receiver has room but no headers, although
  // Set-Cookie was there a moment ago, and the giver is left without room.
  next.give_line_room(response.take_line_room());
  EXPECT_TRUE(next.has_line_room());
  EXPECT_FALSE(response.has_line_room());
  EXPECT_TRUE(lines_of(next).empty());
  next.add_header("D", "6");
  EXPECT_EQ(lines_of(next), (Headers{{"D", "6"}}));
}

TEST(WriteRefusal, WritesAPlainTextStatusAndClose) {
  const struct {
    unsigned status;
    // When empty, the body is the status and its phrase alone, without a colon.
    const char* reason;
    const char* body;
  } rows[] = {
      {400, "missing required Host header", "400 Bad Request: missing required Host header"},
      {431, "", "431 Request Header Fields Too Large"},
      {501, "unsupported transfer encoding", "501 Not Implemented: unsupported transfer encoding"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    std::string out;
    write_refusal(row.status, row.reason, out);
    // The phrase is cut out of the expected body. In "400 Bad Request: missing..." the colon is at
    // 15, so 11 characters from position 4 give "Bad Request". Without a colon the count is huge
    // and substr stops at the end of the text. No length is written, so the close marks the end of
    // the body.
    EXPECT_EQ(out, std::string("HTTP/1.1 ") + std::to_string(row.status) + " " +
                       std::string(row.body).substr(4, std::string(row.body).find(':') - 4) +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                       row.body);
  }
}

TEST(HttpDateNow, IsTheCurrentTimeInUtcWhateverTheLocalZone) {
  const char* old_zone = getenv("TZ");
  // Copied before setenv, which may invalidate the text getenv pointed to. Afterwards the old
  // pointer serves just to tell an unset variable from a set one.
  const std::string saved = old_zone ? old_zone : "";
  // In POSIX notation a negative offset lies east of UTC, so local time runs nine hours ahead. A
  // date written in local time would be 32400 seconds off, far beyond the 2 allowed below.
  setenv("TZ", "XYZ-9", 1);
  tzset();
  const std::string date(http_date_now());
  const std::time_t now = std::time(nullptr);
  // The zone is restored before the first assertion, since a failed ASSERT returns at once and
  // would leave the changed zone to later tests.
  if (old_zone) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  std::tm parsed{};
  ASSERT_NE(strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed), nullptr) << date;
  // timegm reads the fields as UTC, where mktime would apply the local zone. The two seconds allow
  // for the clock moving on between the two readings.
  EXPECT_LE(std::abs(timegm(&parsed) - now), 2) << date;
  EXPECT_TRUE(date.ends_with(" GMT"));
}

}  // namespace
}  // namespace greeter::http

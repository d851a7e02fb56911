// The server over real loopback sockets: reply completion, persistent connections, request
// bodies, the header size limit and accept failures.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/http/server_fixture.hpp"
#include "tests/support/http_test_client.hpp"

namespace greeter::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::request_bytes;
using testing::TestConnection;

// 1048576 + 4096 = 1052672 bytes, the figure in the name of the header limit test.
constexpr std::size_t kHeaderLimit = 1024 * 1024 + 4096;

std::string body_of(std::size_t size) {
  return std::string(size, 'x');
}

// Polls every 5 ms. The condition is tested before the clock, so it gets at least one try even
// with a limit of zero.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(ServerTest, CompletesTheReplyTheHandlerLeftBare) {
  const auto response = testing::exchange(port(), request_bytes("GET", "/small"));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200u);
  EXPECT_EQ(response->version, 11u);
  EXPECT_EQ(response->header("Content-Length"), "2");
  EXPECT_EQ(response->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(response->has_header("Connection"));
  EXPECT_EQ(response->body, "ok");

  const std::string date = response->header("Date");
  EXPECT_TRUE(std::regex_match(date, std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                                                "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                                "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT")))
      << date;
  // Zeroed first because strptime fills in just the fields its format names. timegm then reads
  // them as UTC, and two seconds of difference allow for the time between the reply and the check.
  std::tm parsed{};
  ASSERT_NE(strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed), nullptr);
  EXPECT_LE(std::abs(timegm(&parsed) - std::time(nullptr)), 2);
}

TEST_F(ServerTest, SendsBodiesUpTo2048BytesWithALengthAndLongerOnesInChunks) {
  TestConnection connection(port());
  // Both requests go out together, so the second reply also shows that the first ended exactly
  // where its length said.
  connection.send(request_bytes("GET", "/bytes/2048") + request_bytes("GET", "/bytes/2049"));

  const auto whole = connection.receive();
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->header("Content-Length"), "2048");
  EXPECT_FALSE(whole->has_header("Transfer-Encoding"));
  EXPECT_EQ(whole->body, body_of(2048));

  const auto chunked = connection.receive();
  ASSERT_TRUE(chunked.has_value());
  EXPECT_FALSE(chunked->has_header("Content-Length"));
  EXPECT_EQ(chunked->header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(chunked->body, body_of(2049));
  EXPECT_FALSE(chunked->has_header("Connection"));
}

// A reply is written at once as far as the socket takes it; the rest must follow in order, and
// the connection must go on to the next request.
TEST_F(ServerTest, FinishesAReplyLargerThanTheSendBufferForAClientThatReadsLate) {
  // 16 MiB is meant to be more than the socket takes while the client sleeps, so the server has to
  // continue a partly written reply. The short second request then shows that nothing was lost or
  // left over behind the large body.
  constexpr std::size_t kLarge = 16 * 1024 * 1024;
  TestConnection connection(port());
  connection.send(request_bytes("GET", "/bytes/" + std::to_string(kLarge)) +
                  request_bytes("GET", "/echo?after"));
  std::this_thread::sleep_for(200ms);  // the server's send buffer fills meanwhile

  const auto large = connection.receive();
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ(large->body.size(), kLarge);
  EXPECT_EQ(large->body.find_first_not_of('x'), std::string::npos);
  const auto next = connection.receive();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->body, "GET /echo?after\n");
}

// HTTP/1.0 has no chunked coding, and 3000 bytes is past the 2048 up to which a length is sent.
// The end of the connection is then the one mark of the body's end, so the client's keep-alive
// cannot be granted.
TEST_F(ServerTest, EndsALongHttp10BodyByClosingTheConnection) {
  TestConnection connection(port());
  connection.send("GET /bytes/3000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  const auto response = connection.receive();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->version, 10u);
  EXPECT_FALSE(response->has_header("Content-Length"));
  EXPECT_FALSE(response->has_header("Transfer-Encoding"));
  EXPECT_FALSE(response->has_header("Connection"));
  EXPECT_EQ(response->body, body_of(3000));
  EXPECT_TRUE(connection.closed_by_server());
}

// In HTTP/1.0 closing is the default. The server has to confirm a granted keep-alive with a
// header, while the second reply needs none to announce the close. Both requests use one
// connection, which shows that the choice is made anew for each request.
TEST_F(ServerTest, KeepsAnHttp10ConnectionOpenOnlyWhenAsked) {
  TestConnection connection(port());
  connection.send("GET /small HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  const auto kept = connection.receive();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->version, 10u);
  EXPECT_EQ(kept->header("Connection"), "keep-alive");
  EXPECT_EQ(kept->body, "ok");

  connection.send("GET /small HTTP/1.0\r\n\r\n");
  const auto last = connection.receive();
  ASSERT_TRUE(last.has_value());
  EXPECT_FALSE(last->has_header("Connection"));
  EXPECT_EQ(last->body, "ok");
  EXPECT_TRUE(connection.closed_by_server());
}

TEST_F(ServerTest, HonoursConnectionClose) {
  TestConnection connection(port());
  connection.send(request_bytes("GET", "/small", {"Connection: close"}));
  const auto response = connection.receive();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->header("Connection"), "close");
  EXPECT_EQ(response->body, "ok");
  EXPECT_TRUE(connection.closed_by_server());
}

// Sends the same four requests in one write and then a byte at a time: the first puts several
// requests in one read, the second lets reads end in the middle of a line or a body. The third
// reply is chunked, so a framing slip there would spoil the fourth.
TEST_F(ServerTest, AnswersPipelinedRequestsInOrder) {
  const std::string requests = request_bytes("GET", "/echo?first") +
                               request_bytes("POST", "/echo?second", {}, "a.test", "body two") +
                               request_bytes("GET", "/bytes/3000") +
                               request_bytes("GET", "/echo?last");
  for (const bool byte_by_byte : {false, true}) {
    SCOPED_TRACE(byte_by_byte ? "sent one byte per write" : "sent in one write");
    TestConnection connection(port());
    if (byte_by_byte) {
      connection.send_byte_by_byte(requests);
    } else {
      connection.send(requests);
    }
    std::vector<std::string> bodies;
    while (bodies.size() < 4) {
      const auto response = connection.receive();
      ASSERT_TRUE(response.has_value()) << "after " << bodies.size() << " responses";
      bodies.push_back(response->body);
    }
    EXPECT_THAT(bodies, ElementsAre("GET /echo?first\n", "POST /echo?second\nbody two",
                                    body_of(3000), "GET /echo?last\n"));
  }
}

// One client behaviour and what /watch must record for it. The fields are raw pointers, so the
// strings behind them must outlive the test run.
struct WatchCase {
  const char* name;
  const char* sent_after;  // what the client sends behind its request
  enum class Then { hangs_up, shuts_sending_side, waits } then;
  const char* outcome;
};

void PrintTo(const WatchCase& row, std::ostream* out) {
  *out << row.name;
}

class ClientWatchTest : public ServerTest, public ::testing::WithParamInterface<WatchCase> {};

// The client asks for /watch, perhaps with more bytes behind it, then acts as its row says. The
// outcome is read from the fixture's recorder because a client that hung up has no reply to look
// at.
TEST_P(ClientWatchTest, HandlerLearnsThatItsClientHungUp) {
  const WatchCase& row = GetParam();
  auto connection = std::make_unique<TestConnection>(port());
  connection->send(request_bytes("GET", "/watch") + row.sent_after);
  switch (row.then) {
    // Destroying the connection closes its socket while the handler is still in its one-second
    // wait.
    case WatchCase::Then::hangs_up: connection.reset(); break;
    case WatchCase::Then::shuts_sending_side: {
      // Only the sending direction ends here; the client can still read, which is how the test can
      // see that nothing is sent back.
      connection->shut_sending_side();
      // Taken for gone, it gets no made-up answer: the connection simply closes.
      EXPECT_EQ(connection->read_until_close(), "");
      break;
    }
    case WatchCase::Then::waits: {
      const auto watched = connection->receive();
      ASSERT_TRUE(watched.has_value());
      EXPECT_EQ(watched->body, "stayed");
      // Rows that sent nothing further are done. In the others the server met the next request
      // while watching for the hang-up, and must still answer it afterwards.
      if (std::string_view(row.sent_after).empty()) break;
      const auto next = connection->receive();  // the bytes read ahead were not lost
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(next->body, "GET /echo?next\n");
      break;
    }
  }
  // A hang-up is recorded on a server thread some time after the client has acted, so the test
  // waits for the entry. The deadline turns an entry that never comes into a failed comparison
  // instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (watch_outcomes().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_THAT(watch_outcomes(), ElementsAre(row.outcome));
}

using Then = WatchCase::Then;
// The rows below keep c_str() pointers into this string, so it has to be a lasting object and not
// a temporary.
const std::string kNextRequest = request_bytes("GET", "/echo?next");

// In the rows with bytes behind the request, the end of the stream comes after data, so a watch
// that took waiting data as proof of a live client would answer "stayed". The lambda makes the
// row's name the test's suffix, which must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Clients, ClientWatchTest,
    ::testing::Values(
        WatchCase{"HangsUp", "", Then::hangs_up, "gone"},
        WatchCase{"HangsUpAfterAPipelinedRequest", kNextRequest.c_str(), Then::hangs_up, "gone"},
        WatchCase{"HangsUpAfterOneMoreByte", "G", Then::hangs_up, "gone"},
        WatchCase{"ShutsItsSendingSide", "", Then::shuts_sending_side, "gone"},
        WatchCase{"WaitsForTheAnswer", "", Then::waits, "stayed"},
        WatchCase{"PipelinesTheNextRequest", kNextRequest.c_str(), Then::waits, "stayed"}),
    [](const auto& row) { return std::string(row.param.name); });

// Several new clients, so that with connections dealt in turn some land on every thread.
void expect_new_clients_answered(unsigned short port) {
  // An ASSERT that fails in here returns from this helper alone, not from the test that called it,
  // so the caller's cleanup still runs.
  for (int client = 0; client < 8; ++client) {
    SCOPED_TRACE("client " + std::to_string(client));
    TestConnection other(port, std::chrono::seconds(5));
    other.send(request_bytes("GET", "/healthz"));
    const auto answer = other.receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, "ok");
  }
}

// A client that asks for much and reads nothing fills its socket's buffers; its replies then wait
// on its connection alone.
TEST_F(ServerTest, ClientThatNeverReadsHoldsUpNoOtherClient) {
  // 200 replies of 65536 bytes come to about 13 MB, with the client's receive buffer made small
  // and nothing read from it. The connection stays open until the end of the test, so the other
  // clients are served beside it.
  TestConnection hog(port());
  hog.shrink_receive_buffer();
  std::string requests;
  for (int i = 0; i < 200; ++i) requests += request_bytes("GET", "/bytes/65536");
  hog.send(requests);
  // Long enough for the replies to fill the socket buffers on both sides.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  expect_new_clients_answered(port());
}

// Connections stay where they are accepted; a thread serving a client that pipelines without
// pause still serves the clients that arrive on it, in turn.
TEST_F(ServerTest, ClientsArrivingBesideAPipeliningClientAreAnswered) {
  // Shared between the test's thread and the pipelining client, hence atomic: stop goes one way,
  // the count of replies the other.
  std::atomic<bool> stop = false;
  std::atomic<std::size_t> pipelined = 0;
  std::thread pipeliner([&] {
    TestConnection connection(port());
    std::string burst;
    for (int i = 0; i < 256; ++i) burst += request_bytes("GET", "/bytes/100");
    // The flag is looked at between bursts, so a burst once sent is read to its end. A failed
    // receive ends the thread too, which keeps the join below from waiting on a dead connection.
    while (!stop) {
      connection.send(burst);
      for (int i = 0; i < 256; ++i) {
        if (!connection.receive()) return;
        ++pipelined;
      }
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits for the first pipelined reply, so that the new clients arrive while the server is
  // already busy with this one.
  while (pipelined == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  expect_new_clients_answered(port());
  // This must be reached even when a new client went unanswered: leaving the test with the thread
  // still joinable would terminate the process.
  stop = true;
  pipeliner.join();
  // If the pipelining client never got a reply, the new clients had no competition and the test
  // would have shown nothing.
  EXPECT_GT(pipelined.load(), 0u);
}

TEST_F(ServerTest, TellsTheHandlerWhereTheClientConnectsFrom) {
  TestConnection connection(port());
  connection.send(request_bytes("GET", "/address"));
  const auto answer = connection.receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "127.0.0.1");
}

TEST_F(ServerTest, AnswersHeadWithHeadersOnly) {
  TestConnection connection(port());
  connection.send(request_bytes("HEAD", "/small") + request_bytes("HEAD", "/bytes/3000") +
                  request_bytes("GET", "/small"));

  // The argument tells the client that the reply has no body, although its Content-Length says 2.
  // Without it the client would wait for those bytes or take them from the next reply.
  const auto small = connection.receive(true);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->status, 200u);
  EXPECT_EQ(small->header("Content-Length"), "2");
  EXPECT_EQ(small->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(small->has_header("Date"));

  // A GET for these 3000 bytes would be sent in chunks, so there is no length to give; the HEAD
  // reply names neither framing.
  const auto large = connection.receive(true);
  ASSERT_TRUE(large.has_value());
  EXPECT_FALSE(large->has_header("Content-Length"));
  EXPECT_FALSE(large->has_header("Transfer-Encoding"));

  // Any body bytes sent for the HEAD requests would be read as this response.
  const auto next = connection.receive();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->status, 200u);
  EXPECT_EQ(next->body, "ok");
}

TEST_F(ServerTest, AnswersOptionsStarItselfWithoutTheHandler) {
  TestConnection connection(port());
  // The second request follows in the same write: its answer shows that the first reply ended
  // cleanly, and its lone entry in seen_requests() shows that the first never reached the handler.
  connection.send("OPTIONS * HTTP/1.1\r\nHost: a.test\r\n\r\n" + request_bytes("GET", "/small"));
  const auto options = connection.receive();
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(options->status, 200u);
  EXPECT_EQ(options->header("Content-Length"), "0");
  EXPECT_TRUE(options->has_header("Date"));
  EXPECT_FALSE(options->has_header("Content-Type"));
  EXPECT_EQ(options->body, "");

  const auto next = connection.receive();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->body, "ok");
  EXPECT_THAT(seen_requests(), ElementsAre("GET /small"));
}

TEST_F(ServerTest, SendsContinueWhenTheHandlerReadsTheBody) {
  TestConnection connection(port());
  // The headers announce five bytes that are held back. The handler's read_body call is what makes
  // the server send the 100, so "hello" goes out only after that has arrived.
  connection.send(request_bytes("POST", "/echo", {"Expect: 100-continue", "Content-Length: 5"}));
  const auto interim = connection.receive();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status, 100u);

  connection.send("hello");
  const auto response = connection.receive();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200u);
  EXPECT_EQ(response->body, "POST /echo\nhello");
  EXPECT_FALSE(response->has_header("Connection"));

  // Reusing the connection checks that exactly the five announced bytes were taken as the body.
  connection.send(request_bytes("GET", "/small"));
  const auto next = connection.receive();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->body, "ok");
}

TEST_F(ServerTest, IgnoresExpectationsOfHttp10Requests) {
  for (const std::string expectation : {"100-continue", "something"}) {
    SCOPED_TRACE(expectation);
    TestConnection connection(port());
    // The body goes out along with the headers, as an HTTP/1.0 client knows nothing of interim
    // replies. A 100 sent anyway would be the first response received here and fail the status
    // check.
    connection.send("POST /echo HTTP/1.0\r\nExpect: " + expectation +
                    "\r\nContent-Length: 5\r\n\r\nhello");
    const auto response = connection.receive();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(response->body, "POST /echo\nhello");
  }
}

// /unread never reads the body, so no 100 is sent, and the client may then send the five bytes or
// leave them out. The server could not tell whether what comes next is that body or a new request,
// so the connection has to end.
TEST_F(ServerTest, ClosesAfterTheReplyWhenAnAwaitedBodyWasNeverAskedFor) {
  TestConnection connection(port());
  connection.send(request_bytes("POST", "/unread", {"Expect: 100-continue", "Content-Length: 5"}));
  const auto response = connection.receive();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200u);
  EXPECT_EQ(response->body, "unread");
  EXPECT_EQ(response->header("Connection"), "close");
  EXPECT_TRUE(connection.closed_by_server());
}

TEST_F(ServerTest, GivesTheHandlerAChunkedBody) {
  // The sizes are 5 and 6, the second chunk starting with a space, which gives "hello world". The
  // chunk extension and the trailer must be consumed without reaching the body, or the GET behind
  // them would not parse.
  const std::string requests =
      "POST /echo HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;name=value\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: yes\r\n\r\n" +
      request_bytes("GET", "/small");
  for (const bool byte_by_byte : {false, true}) {
    SCOPED_TRACE(byte_by_byte ? "sent one byte per write" : "sent in one write");
    TestConnection connection(port());
    if (byte_by_byte) {
      connection.send_byte_by_byte(requests);
    } else {
      connection.send(requests);
    }
    const auto echoed = connection.receive();
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(echoed->body, "POST /echo\nhello world");
    const auto next = connection.receive();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->body, "ok");
  }
}

TEST_F(ServerTest, ClosesTheConnectionAfterABadChunk) {
  const std::string trailer_of_70000_bytes = "0\r\nX-Big: " + body_of(70000) + "\r\n\r\n";
  // In the second row the size is 1 followed by sixteen hexadecimal zeros: 2 to the power of 64,
  // one more than 64 bits can hold. In the third, an X stands where the line break after five
  // bytes belongs. The last row's chunks are well formed, and its trailer alone makes the read
  // fail.
  const struct {
    const char* meaning;
    const char* chunks;
  } rows[] = {
      {"size is not hexadecimal", "5\r\nhello\r\nzz\r\nabc\r\n0\r\n\r\n"},
      {"size overflows", "10000000000000000\r\nabc\r\n0\r\n\r\n"},
      {"data longer than its size", "5\r\nhelloX\r\n0\r\n\r\n"},
      {"a trailer line too long to keep", trailer_of_70000_bytes.c_str()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.meaning);
    TestConnection connection(port());
    // A GET follows each bad body. Once the chunk framing is lost there is no telling where the
    // next request starts, so the server must close and not go on reading.
    connection.send(std::string("POST /echo HTTP/1.1\r\nHost: a.test\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n") +
                    row.chunks + request_bytes("GET", "/small"));
    const auto response = connection.receive();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, "body read failed");
    EXPECT_EQ(response->header("Connection"), "close");
    EXPECT_TRUE(connection.closed_by_server());
  }
}

TEST_F(ServerTest, SkipsAnUnreadBodyUpTo256KiBAndClosesBeyond) {
  // 256 KiB is 262144 bytes: that length is still skipped and the connection reused, while 262145
  // is not. The chunked rows reach the same decision without a length known in advance.
  const struct {
    const char* meaning;
    std::size_t size;
    bool chunked;
    bool connection_reused;
  } rows[] = {
      {"1 KiB with a length", 1024, false, true},
      {"256 KiB with a length", 256 * 1024, false, true},
      {"a length one byte over 256 KiB", 256 * 1024 + 1, false, false},
      {"1 MiB with a length", 1024 * 1024, false, false},
      {"1 KiB in chunks", 1024, true, true},
      {"1 MiB in chunks", 1024 * 1024, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.meaning);
    TestConnection connection(port());
    std::string request;
    if (row.chunked) {
      request = request_bytes("POST", "/unread", {"Transfer-Encoding: chunked"});
      // 400 is hexadecimal for 1024, so each round adds one 1 KiB chunk: a single one for the 1
      // KiB row and 1024 of them for the 1 MiB row. Sizes in chunked rows must be multiples of
      // 1024 for the body to match.
      for (std::size_t sent = 0; sent < row.size; sent += 1024) {
        request += "400\r\n" + body_of(1024) + "\r\n";
      }
      request += "0\r\n\r\n";
    } else {
      request = request_bytes("POST", "/unread", {}, "a.test", body_of(row.size));
    }
    connection.send(request + request_bytes("GET", "/small"));

    const auto response = connection.receive();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, "unread");
    if (row.connection_reused) {
      EXPECT_FALSE(response->has_header("Connection"));
      const auto next = connection.receive();
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(next->body, "ok");
    } else {
      // A declared length says so before the reply; chunks show it only while being skipped.
      if (!row.chunked) {
        EXPECT_EQ(response->header("Connection"), "close");
      }
      EXPECT_TRUE(connection.closed_by_server());
    }
  }
}

TEST_F(ServerTest, WritesLineBreaksAndNulInAHeaderValueAsBlanks) {
  const auto response = testing::exchange(port(), request_bytes("GET", "/line-breaks"));
  ASSERT_TRUE(response.has_value());
  // One blank for each byte replaced: two for CR LF, one for the lone LF and one for the NUL. The
  // text after the break stays inside this value and does not become a header of its own.
  EXPECT_EQ(response->header("X-Note"), "one  Set-Cookie: evil=1 two three");
  EXPECT_FALSE(response->has_header("Set-Cookie"));
  EXPECT_EQ(response->body, "ok");
}

// A GET whose request line, header lines and final blank line take exactly `size` bytes, the
// filler in lines of at most `line_size` bytes.
std::string request_with_header_size(std::size_t size, std::size_t line_size) {
  std::string bytes = "GET /small HTTP/1.1\r\nHost: a.test\r\n";
  const std::size_t end = size - 2;  // where the final blank line starts
  for (int number = 0; bytes.size() < end; ++number) {
    const std::string name = "X-Fill-" + std::to_string(number) + ": ";
    // The value bytes that would fit if this line were the last one, after its name and its line
    // break.
    const std::size_t room = end - bytes.size() - name.size() - 2;
    // If fewer than 64 bytes would remain, the line is shortened to leave exactly 64. For size
    // 70100 and lines of 70000, room is 70098 - 35 - 10 - 2 = 70051 and the value would be 69988,
    // leaving 63. It becomes 69987, and the next line takes the 64 as 10 of name, 52 of value and
    // 2 of line break.
    std::size_t value_size = std::min(room, line_size - name.size() - 2);
    // The remainder must fit one more line.
    if (value_size < room && room - value_size < 64) value_size = room - 64;
    bytes += name + std::string(value_size, 'f') + "\r\n";
  }
  bytes += "\r\n";
  return bytes;
}

TEST_F(ServerTest, LimitsTheRequestLineAndHeadersTo1052672Bytes) {
  // The limit counts the total and not the shape, so the same sizes are tried in many short lines,
  // in a few long ones and in a single line.
  const struct {
    const char* meaning;
    std::size_t size;
    std::size_t line_size;
    bool served;
  } rows[] = {
      {"at the limit in lines of 60000 bytes", kHeaderLimit, 60000, true},
      {"at the limit in lines of 100 bytes", kHeaderLimit, 100, true},
      {"one byte over in lines of 60000 bytes", kHeaderLimit + 1, 60000, false},
      {"one byte over in lines of 100 bytes", kHeaderLimit + 1, 100, false},
      {"twice the limit", 2 * kHeaderLimit, 100, false},
      // No line is too long that fits in the limit.
      {"one line of 70000 bytes", 70100, 70000, true},
      {"at the limit in one line", kHeaderLimit, kHeaderLimit, true},
      {"one byte over in one line", kHeaderLimit + 1, kHeaderLimit + 1, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.meaning);
    const std::string request = request_with_header_size(row.size, row.line_size);
    // Checks the builder first: a request one byte off would test the wrong side of the limit.
    ASSERT_EQ(request.size(), row.size);
    TestConnection connection(port());
    connection.send(request);
    const auto response = connection.receive();
    ASSERT_TRUE(response.has_value());
    if (row.served) {
      EXPECT_EQ(response->status, 200u);
      EXPECT_EQ(response->body, "ok");
      // A second request on the same connection shows that a header of the full size leaves the
      // connection usable.
      connection.send(request_bytes("GET", "/small"));
      const auto next = connection.receive();
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(next->body, "ok");
    } else {
      EXPECT_EQ(response->status, 431u);
      EXPECT_EQ(response->body, "431 Request Header Fields Too Large");
      EXPECT_EQ(response->header("Connection"), "close");
      EXPECT_TRUE(connection.closed_by_server());
    }
  }
  EXPECT_THAT(seen_requests(), ::testing::Each("GET /small"));
  // Four rows are served and send two requests each, which makes 8. The four refused ones add
  // nothing, so an oversized request never reached the handler.
  EXPECT_EQ(seen_requests().size(), 8u);
}

// Lowers the open-file limit so that every descriptor below it is taken: the next accept
// fails with "too many open files" until the limit is put back.
class DescriptorStarvation {
 public:
  DescriptorStarvation() {
    getrlimit(RLIMIT_NOFILE, &original_);
    // open() returns the lowest free number, so the numbers below it are all in use. If 0 to 11
    // are taken it returns 12, and a limit of 12 leaves no number to hand out. Descriptors already
    // open keep working under the lowered limit.
    const int lowest_free = ::open("/dev/null", O_RDONLY);
    ::close(lowest_free);
    rlimit starved = original_;
    starved.rlim_cur = static_cast<rlim_t>(lowest_free);
    setrlimit(RLIMIT_NOFILE, &starved);
  }
  // Only the soft limit was lowered, so it can be raised again without privileges. As this happens
  // in the destructor, a failed ASSERT inside the scope restores it too.
  ~DescriptorStarvation() { setrlimit(RLIMIT_NOFILE, &original_); }
  DescriptorStarvation(const DescriptorStarvation&) = delete;
  DescriptorStarvation& operator=(const DescriptorStarvation&) = delete;

 private:
  rlimit original_{};
};

// Asks for the connection to be closed so that the end of the stream marks the end of the reply.
// The read therefore ends with an end-of-file error, which is expected and dropped.
std::string small_reply_on(tcp::socket& socket) {
  asio::write(socket, asio::buffer(request_bytes("GET", "/small", {"Connection: close"})));
  std::string reply;
  boost::system::error_code ignored;
  asio::read(socket, asio::dynamic_buffer(reply), ignored);
  return reply;
}

TEST_F(ServerTest, LogsAcceptFailuresAndRetriesWithDoublingPauses) {
  asio::io_context context;
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port());
  tcp::socket first(context);
  tcp::socket second(context);
  // Both sockets are opened now, while descriptors can still be had. Under starvation connect()
  // needs no new one, and the system completes the connection before the server accepts it.
  first.open(tcp::v4());
  second.open(tcp::v4());
  // The pauses double from 5 ms to 640 ms and are then capped at 1s. The first eight add up to
  // 1275 ms, so the ninth line comes well within the five seconds allowed.
  const std::vector<std::string> pauses = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                                           "160ms", "320ms", "640ms", "1s"};

  {
    DescriptorStarvation starvation;
    first.connect(server);
    // The connection stays in the listen queue meanwhile, so each retry meets the same failure and
    // logs the next pause.
    ASSERT_TRUE(wait_until([&] { return log_lines().size() >= pauses.size(); }, 5s));
  }
  const std::vector<std::string> lines = log_lines();
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    EXPECT_TRUE(std::regex_match(
        lines[i],
        std::regex("http: Accept error: .*too many open files; retrying in " + pauses[i])))
        << lines[i];
  }
  // The client that was waiting through the failures is served once the limit is back: retrying
  // has not cost it its connection.
  EXPECT_TRUE(small_reply_on(first).starts_with("HTTP/1.1 200 OK\r\n"));

  // A successful accept starts the pauses over.
  const std::size_t earlier = log_lines().size();
  {
    // The number of lines so far is the index of the first new one, which must start again at 5ms.
    DescriptorStarvation starvation;
    second.connect(server);
    ASSERT_TRUE(wait_until([&] { return log_lines().size() > earlier; }, 5s));
  }
  EXPECT_TRUE(log_lines()[earlier].ends_with("; retrying in 5ms")) << log_lines()[earlier];
  EXPECT_TRUE(small_reply_on(second).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(seen_requests(), ElementsAre("GET /small", "GET /small"));
}

}  // namespace
}  // namespace greeter::http

namespace greeter::http {
namespace {

// Runs the count on the server's own executor and blocks until the result is there. It must be
// called from a thread that does not itself run that executor, or it would wait for itself.
std::size_t busy_connections(Server& server) {
  return asio::co_spawn(server.executor(), server.busy_connections(), asio::use_future).get();
}

// A stop: the idle connection closes at once, the busy one after its reply, which says so, and
// nobody new gets in.
TEST_F(ServerTest, DrainClosesIdleConnectionsAtOnceAndBusyOnesAfterTheirReply) {
  // One full exchange first, so that this connection is known to be accepted and between requests
  // when the drain starts.
  TestConnection idle(port(), 2s);
  idle.send(request_bytes("GET", "/healthz"));
  ASSERT_TRUE(idle.receive());
  TestConnection busy(port(), 3s);
  // /watch keeps its handler occupied for a second. The 100 ms pause gives the server time to read
  // the request, so that the drain finds it in progress.
  busy.send(request_bytes("GET", "/watch"));
  std::this_thread::sleep_for(100ms);

  server().drain();
  const auto drained = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.closed_by_server());
  // The busy request still has most of its second to run at this point, so a close within 500 ms
  // shows that the idle connection did not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - drained, 500ms);
  EXPECT_EQ(busy_connections(server()), 1u);
  asio::io_context context;
  tcp::socket newcomer(context);
  boost::system::error_code refused;
  // A refused connection means that nothing listens on the port any more, even though a request is
  // still being served.
  newcomer.connect({asio::ip::address_v4::loopback(), port()}, refused);
  EXPECT_EQ(refused, asio::error::connection_refused);

  const auto reply = busy.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "stayed");
  // The request did not ask for the close; the header comes from the drain, which began while the
  // handler was still waiting.
  EXPECT_EQ(reply->header("Connection"), "close");
  EXPECT_TRUE(busy.closed_by_server());
  // A closed connection lingers for a second at most while its client still sends.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  // The client can see the close before the server has finished with the connection, so the count
  // is polled until it falls to zero.
  while (busy_connections(server()) > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(busy_connections(server()), 0u);
}

}  // namespace
}  // namespace greeter::http

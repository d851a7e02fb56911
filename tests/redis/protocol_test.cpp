// hiredis as the codec: replies read from bytes however they arrive, and bytes that are
// not the protocol, or a reply without end, refused.
#include "redis/protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace greeter::redis {
namespace {

using Next = ReplyReader::Next;

struct ReaderCase {
  std::string name;
  std::vector<std::string> pieces;  // fed one after the other
  Next last;                        // what next() says after the last piece
  std::string text;                 // the reply's text, or why it is broken
};

void PrintTo(const ReaderCase& row, std::ostream* out) {
  *out << row.name;
}

class ReplyReaderTest : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReplyReaderTest, ReadsWholeRepliesOnly) {
  const ReaderCase& row = GetParam();
  ReplyReader reader;
  Reply reply;
  for (std::size_t i = 0; i + 1 < row.pieces.size(); ++i) {
    ASSERT_TRUE(reader.feed(row.pieces[i]));
    ASSERT_EQ(reader.next(reply), Next::more_bytes_needed) << "after piece " << i;
  }
  ASSERT_TRUE(reader.feed(row.pieces.back()));
  EXPECT_EQ(reader.next(reply), row.last);
  EXPECT_EQ(reply.text, row.text);
}

// Longer than the longest reply taken, and still unfinished.
const std::string kEndless = "$99999999\r\n" + std::string(16 * 1024 * 1024 + 1, 'x');

INSTANTIATE_TEST_SUITE_P(
    Bytes, ReplyReaderTest,
    ::testing::Values(
        ReaderCase{"Whole", {"$5\r\nhello\r\n"}, Next::reply, "hello"},
        ReaderCase{"SplitAnywhere", {"$5\r", "\nhel", "lo\r", "\n"}, Next::reply, "hello"},
        ReaderCase{"Unfinished", {"$5\r\nhel"}, Next::more_bytes_needed, ""},
        ReaderCase{"NotTheProtocol",
                   {"?what\r\n"},
                   Next::broken,
                   "protocol error: Protocol error, got \"?\" as reply type byte"},
        ReaderCase{
            "ReplyWithoutEnd", {kEndless}, Next::broken, "a reply longer than 16777216 bytes"}),
    [](const auto& row) { return row.param.name; });

// Replies are built in place, element by element: nesting, every kind, and a reply right
// behind another in the same bytes.
TEST(ReplyReaderTest, BuildsEveryKindOfReply) {
  ReplyReader reader;
  ASSERT_TRUE(
      reader.feed("*3\r\n*2\r\n:-7\r\n$-1\r\n+OK\r\n-ERR no\r\n"
                  "$3\r\nabc\r\n*0\r\n*-1\r\n:42\r\n"));
  Reply reply;
  ASSERT_EQ(reader.next(reply), Next::reply);
  ASSERT_EQ(reply.kind, Reply::Kind::array);
  ASSERT_EQ(reply.elements.size(), 3u);
  const Reply& inner = reply.elements[0];
  ASSERT_EQ(inner.kind, Reply::Kind::array);
  ASSERT_EQ(inner.elements.size(), 2u);
  EXPECT_EQ(inner.elements[0].kind, Reply::Kind::integer);
  EXPECT_EQ(inner.elements[0].integer, -7);
  EXPECT_EQ(inner.elements[1].kind, Reply::Kind::nil);
  EXPECT_TRUE(reply.elements[1].is_status("OK"));
  EXPECT_EQ(reply.elements[2].kind, Reply::Kind::error);
  EXPECT_EQ(reply.elements[2].text, "ERR no");

  ASSERT_EQ(reader.next(reply), Next::reply);
  EXPECT_EQ(reply.kind, Reply::Kind::string);
  EXPECT_EQ(reply.text, "abc");
  EXPECT_TRUE(reply.elements.empty());
  ASSERT_EQ(reader.next(reply), Next::reply);
  EXPECT_EQ(reply.kind, Reply::Kind::array);
  EXPECT_TRUE(reply.elements.empty());
  ASSERT_EQ(reader.next(reply), Next::reply);
  EXPECT_EQ(reply.kind, Reply::Kind::nil);
  ASSERT_EQ(reader.next(reply), Next::reply);
  EXPECT_EQ(reply.kind, Reply::Kind::integer);
  EXPECT_EQ(reply.integer, 42);
  EXPECT_EQ(reader.next(reply), Next::more_bytes_needed);
}

// A reply cut off by broken bytes, then the reader made anew for the next connection.
TEST(ReplyReaderTest, ForgetsAHalfBuiltReply) {
  ReplyReader reader;
  ASSERT_TRUE(reader.feed("*2\r\n$3\r\nabc\r\n?"));
  Reply reply;
  EXPECT_EQ(reader.next(reply), Next::broken);
  reader.reset();
  ASSERT_TRUE(reader.feed("*1\r\n$1\r\nx\r\n"));
  ASSERT_EQ(reader.next(reply), Next::reply);
  ASSERT_EQ(reply.elements.size(), 1u);
  EXPECT_EQ(reply.elements[0].text, "x");
}

// A server's word on an array's length takes no room; what arrives does, up to the bound.
TEST(ReplyReaderTest, HoldsNoMoreThanTheLongestReply) {
  ReplyReader reader;
  Reply reply;
  ASSERT_TRUE(reader.feed("*2000000000\r\n:1\r\n"));
  EXPECT_EQ(reader.next(reply), Next::more_bytes_needed);
  std::string elements;
  for (int i = 0; i < 300000; ++i) elements += ":1\r\n";
  ASSERT_TRUE(reader.feed(elements));
  EXPECT_EQ(reader.next(reply), Next::broken);
  EXPECT_EQ(reply.kind, Reply::Kind::failed);
}

TEST(FormatCommandTest, ArgumentsAreBinarySafe) {
  const std::string odd("a\0\r\nb", 5);
  const std::string_view arguments[] = {"SET", odd, ""};
  EXPECT_EQ(format_command(arguments),
            std::string("*3\r\n$3\r\nSET\r\n$5\r\na\0\r\nb\r\n$0\r\n\r\n", 30));
}

// Counts of more than one digit, appended after what the buffer held.
TEST(FormatCommandTest, ManyArgumentsAppend) {
  std::vector<std::string_view> arguments(20, "x");
  std::string out = "before";
  append_command(out, arguments);
  std::string expected = "before*20\r\n";
  for (int i = 0; i < 20; ++i) expected += "$1\r\nx\r\n";
  EXPECT_EQ(out, expected);
  const std::string long_value(1234, 'y');
  const std::string_view long_command[] = {"SET", long_value};
  EXPECT_EQ(format_command(long_command), "*2\r\n$3\r\nSET\r\n$1234\r\n" + long_value + "\r\n");
}

}  // namespace
}  // namespace greeter::redis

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

TEST(FormatCommandTest, ArgumentsAreBinarySafe) {
  const std::string odd("a\0\r\nb", 5);
  const std::string_view arguments[] = {"SET", odd, ""};
  EXPECT_EQ(format_command(arguments),
            std::string("*3\r\n$3\r\nSET\r\n$5\r\na\0\r\nb\r\n$0\r\n\r\n", 30));
}

}  // namespace
}  // namespace greeter::redis

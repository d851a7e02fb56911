/*
 * Checks the text helpers for quoting, shortening, trimming, token checks, hex and first-letter
 * lowering against literal results. Quoting, trimming and token checks are table-driven: a row
 * struct holds a name, an input and the expected value, a parameterized fixture hands one row at a
 * time to the test body, and the instantiation names each test after its row. The other helpers
 * have plain tests. No state is shared between tests, so their order does not matter.
 */
#include "text/text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
#include <string_view>

namespace greeter::text {
namespace {

struct QuoteCase {
  std::string name;
  std::string text;
  std::size_t max_length;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup when it prints a row, so it must stay in the
// row type's namespace. Without it, a failure would show the struct as raw bytes.
void PrintTo(const QuoteCase& row, std::ostream* out) {
  *out << row.name;
}

class QuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, EscapesWhatWouldBreakTheMessageAndCutsLongTexts) {
  const QuoteCase& row = GetParam();
  EXPECT_EQ(quote(row.text, row.max_length), row.expected);
}

// As a limit, npos is longer than any text, so the rows using it test escaping without cutting.
constexpr auto kWhole = std::string_view::npos;

// The limit counts input bytes, not output: three control bytes cut at 2 give two four-character
// escapes, then the closing quote, then the dots. The row holding a NUL passes the length 3, since
// a string built from the bare literal would stop before that byte.
INSTANTIATE_TEST_SUITE_P(
    Texts, QuoteTest,
    ::testing::Values(
        QuoteCase{"PlainText", "abc", kWhole, "\"abc\""},
        QuoteCase{"EmptyText", "", kWhole, "\"\""},
        QuoteCase{"QuoteAndBackslashEscaped", "a\"b\\c", kWhole, "\"a\\\"b\\\\c\""},
        QuoteCase{"ControlBytesInLowerCaseHex", std::string("\n\x1f\0", 3), kWhole,
                  "\"\\x0a\\x1f\\x00\""},
        QuoteCase{"DELAndNonASCIIBytesInHex", "\x7F\xC3\xA9", kWhole, "\"\\x7f\\xc3\\xa9\""},
        QuoteCase{"ExactlyTheLongestIsNotCut", "abcd", 4, "\"abcd\""},
        QuoteCase{"CutTextEndsAfterTheQuote", "abcde", 4, "\"abcd\"..."},
        QuoteCase{"CutCountsBytesBeforeEscaping", "\x01\x02\x03", 2, "\"\\x01\\x02\"..."}),
    [](const auto& row) { return row.param.name; });

// The dots come on top of the limit: "abcd" cut at 3 gives six characters.
TEST(Shortened, CutsOnlyWhatIsTooLong) {
  EXPECT_EQ(shortened("abc", 3), "abc");
  EXPECT_EQ(shortened("abcd", 3), "abc...");
  EXPECT_EQ(shortened("", 0), "");
}

struct TrimCase {
  std::string name;
  std::string_view text;
  std::string_view expected;
};

void PrintTo(const TrimCase& row, std::ostream* out) {
  *out << row.name;
}

class TrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, DropsBlanksAtEitherEnd) {
  const TrimCase& row = GetParam();
  EXPECT_EQ(trim(row.text), row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TrimTest,
    ::testing::Values(TrimCase{"BlanksOfEveryKind", " \t\r\nab c\r\n \t", "ab c"},
                      TrimCase{"OnlyBlanks", " \t\r\n", ""}, TrimCase{"Empty", "", ""},
                      TrimCase{"NothingToDrop", "a b", "a b"},
                      TrimCase{"VerticalTabAndFormFeedAreNoBlanks", "\va\f", "\va\f"}),
    [](const auto& row) { return row.param.name; });

struct TokenCase {
  std::string name;
  std::string_view text;
  bool is_token;
};

void PrintTo(const TokenCase& row, std::ostream* out) {
  *out << row.name;
}

class IsTokenTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(IsTokenTest, AcceptsOnlyTokenCharacters) {
  const TokenCase& row = GetParam();
  EXPECT_EQ(is_token(row.text), row.is_token);
}

// The empty text needs its own row: it has no forbidden character, yet it is no token.
INSTANTIATE_TEST_SUITE_P(
    Texts, IsTokenTest,
    ::testing::Values(TokenCase{"HeaderName", "Set-Cookie", true},
                      TokenCase{"EverySignATokenAllows", "!#$%&'*+-.^_`|~", true},
                      TokenCase{"LettersAndDigits", "azAZ09", true}, TokenCase{"Empty", "", false},
                      TokenCase{"Blank", "a b", false}, TokenCase{"Separator", "a:b", false},
                      TokenCase{"DoubleQuote", "a\"", false}, TokenCase{"EqualsSign", "a=b", false},
                      TokenCase{"ControlByte", "a\x7F", false},
                      TokenCase{"NonASCIIByte", "caf\xC3\xA9", false}),
    [](const auto& row) { return row.param.name; });

TEST(Hex, WritesLowerCaseAndReadsEitherCase) {
  std::string out;
  append_hex(out, 0x00);
  append_hex(out, 0xAB);
  append_hex(out, 0xFF);
  EXPECT_EQ(out, "00abff");
  const std::array<unsigned char, 3> bytes{0x0F, 0xF0, 0x5A};
  append_hex(out, bytes);
  EXPECT_EQ(out, "00abff0ff05a");

  EXPECT_EQ(hex_value('0'), 0);
  EXPECT_EQ(hex_value('9'), 9);
  EXPECT_EQ(hex_value('a'), 10);
  EXPECT_EQ(hex_value('F'), 15);
  EXPECT_EQ(hex_value('g'), -1);
  // '/' is the character just before '0' in ASCII, as 'g' is the one after 'f', so these two catch
  // a range that is off by one.
  EXPECT_EQ(hex_value('/'), -1);
  // This char is negative where char is signed, so it must not be used unconverted as a table
  // index.
  EXPECT_EQ(hex_value('\xC0'), -1);
  EXPECT_TRUE(is_hex_digit('e'));
  EXPECT_FALSE(is_hex_digit('G'));
}

// An accented capital stays as it is, because its first byte is not an ASCII letter.
TEST(LowerFirst, LowersOnlyAnAsciiFirstLetter) {
  EXPECT_EQ(lower_first("Connection refused"), "connection refused");
  EXPECT_EQ(lower_first("OK Then"), "oK Then");
  EXPECT_EQ(lower_first(""), "");
  EXPECT_EQ(lower_first("\xC3\x89t\xC3\xA9"), "\xC3\x89t\xC3\xA9");
}

}  // namespace
}  // namespace greeter::text

/*
 * Pins down the small text helpers: quoting and shortening for messages, trimming, the token
 * check, hex digits and lowering a first letter. Most tests run a table of rows and trace the
 * row's meaning, so a failure names its case.
 */
#include "text/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace greeter::text {
namespace {

struct QuoteRow {
  const char* meaning;
  // A std::string rather than a C string, because one row holds a NUL byte and has to give its
  // length, 3.
  std::string text;
  // Counts bytes of the input, not of the quoted result; npos means no limit.
  std::size_t max_length;
  std::string expected;
};

// With a limit of 4, "abcde" keeps four bytes, and the dots follow the closing quote, so they
// can't be taken for part of the text. With a limit of 2, three control bytes become two escapes
// of four characters each.
TEST(Quote, EscapesWhatWouldBreakTheMessageAndCutsLongTexts) {
  constexpr auto kWhole = std::string_view::npos;
  const QuoteRow rows[] = {
      {"plain text", "abc", kWhole, "\"abc\""},
      {"empty text", "", kWhole, "\"\""},
      {"quote and backslash escaped", "a\"b\\c", kWhole, "\"a\\\"b\\\\c\""},
      {"control bytes in lower-case hex", std::string("\n\x1f\0", 3), kWhole,
       "\"\\x0a\\x1f\\x00\""},
      {"DEL and non-ASCII bytes in hex", "\x7F\xC3\xA9", kWhole, "\"\\x7f\\xc3\\xa9\""},
      {"exactly the longest is not cut", "abcd", 4, "\"abcd\""},
      {"cut text ends after the quote", "abcde", 4, "\"abcd\"..."},
      {"cut counts bytes before escaping", "\x01\x02\x03", 2, "\"\\x01\\x02\"..."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.meaning);
    EXPECT_EQ(quote(row.text, row.max_length), row.expected);
  }
}

TEST(Shortened, CutsOnlyWhatIsTooLong) {
  EXPECT_EQ(shortened("abc", 3), "abc");
  // The dots come on top of the limit: a limit of 3 gives six characters.
  EXPECT_EQ(shortened("abcd", 3), "abc...");
  EXPECT_EQ(shortened("", 0), "");
}

struct TrimRow {
  const char* meaning;
  std::string_view text;
  std::string_view expected;
};

// The set is space, tab, CR and LF, narrower than that of std::isspace, and blanks inside the text
// stay.
TEST(Trim, DropsBlanksAtEitherEnd) {
  const TrimRow rows[] = {
      {"blanks of every kind", " \t\r\nab c\r\n \t", "ab c"},
      {"only blanks", " \t\r\n", ""},
      {"empty", "", ""},
      {"nothing to drop", "a b", "a b"},
      {"vertical tab and form feed are no blanks", "\va\f", "\va\f"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.meaning);
    EXPECT_EQ(trim(row.text), row.expected);
  }
}

struct TokenRow {
  const char* meaning;
  std::string_view text;
  bool is_token;
};

TEST(IsToken, AcceptsOnlyTokenCharacters) {
  const TokenRow rows[] = {
      {"header name", "Set-Cookie", true},
      {"every sign a token allows", "!#$%&'*+-.^_`|~", true},
      {"letters and digits", "azAZ09", true},
      {"empty", "", false},
      {"blank", "a b", false},
      {"separator", "a:b", false},
      {"double quote", "a\"", false},
      {"equals sign", "a=b", false},
      {"control byte", "a\x7F", false},
      {"non-ASCII byte", "caf\xC3\xA9", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.meaning);
    EXPECT_EQ(is_token(row.text), row.is_token);
  }
}

// The refused characters sit at the edges of the ranges: '/' comes just before '0' in ASCII and
// 'g' just after 'f'. '\xC0' is negative where char is signed.
TEST(Hex, WritesLowerCaseAndReadsEitherCase) {
  std::string out;
  append_hex(out, 0x00);
  append_hex(out, 0xAB);
  append_hex(out, 0xFF);
  EXPECT_EQ(out, "00abff");

  EXPECT_EQ(hex_value('0'), 0);
  EXPECT_EQ(hex_value('9'), 9);
  EXPECT_EQ(hex_value('a'), 10);
  EXPECT_EQ(hex_value('F'), 15);
  EXPECT_EQ(hex_value('g'), -1);
  EXPECT_EQ(hex_value('/'), -1);
  EXPECT_EQ(hex_value('\xC0'), -1);
  EXPECT_TRUE(is_hex_digit('e'));
  EXPECT_FALSE(is_hex_digit('G'));
}

TEST(LowerFirst, LowersOnlyAnAsciiFirstLetter) {
  EXPECT_EQ(lower_first("Connection refused"), "connection refused");
  EXPECT_EQ(lower_first("OK Then"), "oK Then");
  EXPECT_EQ(lower_first(""), "");
  // The text starts with a two-byte UTF-8 capital, whose bytes must come through unchanged.
  EXPECT_EQ(lower_first("\xC3\x89t\xC3\xA9"), "\xC3\x89t\xC3\xA9");
}

}  // namespace
}  // namespace greeter::text

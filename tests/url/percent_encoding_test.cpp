/*
 * Checks decoding of percent escapes and the escapers that write text into a query, a path, a
 * Location value or HTML. Decoding is tested in its path and query forms side by side, since they
 * differ in how they read a plus sign. The escapers append to a buffer, so their tests start from
 * a filled one and expect its content in front. The last table covers paths as received, which are
 * passed through when validly encoded and otherwise decoded and escaped afresh.
 */
#include "url/percent_encoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace greeter::url {
namespace {

struct UnescapeCase {
  std::string name;
  std::string input;
  // nullopt stands for a malformed escape, which is a different result from an empty string.
  std::optional<std::string> path;
  std::optional<std::string> query_component;
};

void PrintTo(const UnescapeCase& row, std::ostream* out) {
  *out << row.name;
}

class UnescapeTest : public ::testing::TestWithParam<UnescapeCase> {};

TEST_P(UnescapeTest, DecodesEscapesAndTreatsPlusByContext) {
  const UnescapeCase& row = GetParam();
  // The buffer starts filled to show that nothing it held leaks into the decoded result.
  std::string storage = "held before";
  EXPECT_EQ(unescape_path(row.input), row.path);
  EXPECT_EQ(unescape_path(row.input, storage), row.path);
  EXPECT_EQ(unescape_query_component(row.input), row.query_component);
}

// An escaped plus must not turn into a blank in a query: "%2B" gives "+", while a raw "+" gives "
// ". So pluses cannot be replaced after the escapes are decoded. An escape cut short or holding a
// non-hex digit fails the whole text.
INSTANTIATE_TEST_SUITE_P(
    Escapes, UnescapeTest,
    ::testing::Values(UnescapeCase{"PlainTextUnchanged", "abc", "abc", "abc"},
                      UnescapeCase{"EitherHexCase", "%41%2f%2F", "A//", "A//"},
                      UnescapeCase{"PlusIsABlankOnlyInAQuery", "a+b", "a+b", "a b"},
                      UnescapeCase{"EscapedPlusStaysPlus", "%2B", "+", "+"},
                      UnescapeCase{"EscapedNulByte", "%00", std::string(1, '\0'),
                                   std::string(1, '\0')},
                      UnescapeCase{"LonePercent", "%", std::nullopt, std::nullopt},
                      UnescapeCase{"OneHexDigitAtTheEnd", "a%4", std::nullopt, std::nullopt},
                      UnescapeCase{"NonHexDigits", "%zz", std::nullopt, std::nullopt},
                      UnescapeCase{"SecondDigitNotHex", "%4g", std::nullopt, std::nullopt}),
    [](const auto& row) { return row.param.name; });

// Each appending escaper, for the part of a reply or URL it writes.
enum class Escaper { query, path, location, html };

struct EscapeCase {
  std::string name;
  Escaper escaper;
  std::string input;
  std::string expected;
};

void PrintTo(const EscapeCase& row, std::ostream* out) {
  *out << row.name;
}

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

// Every form appends: what the buffer held before stays in front.
TEST_P(EscapeTest, WritesWhatItsContextNeedsBehindWhatIsThere) {
  const EscapeCase& row = GetParam();
  const std::string before = "kept:";
  std::string out = before;
  // There is no default: an enumerator added without a case would leave the buffer at "kept:", and
  // its rows would fail unless they expect nothing.
  switch (row.escaper) {
    case Escaper::query: append_query_escaped(out, row.input); break;
    // A received path that is no valid encoding is escaped again from its decoded form.
    case Escaper::path: append_escaped_path(out, row.input + " ", row.input); break;
    case Escaper::location: append_location_escaped(out, row.input); break;
    case Escaper::html: append_html_escaped(out, row.input); break;
  }
  EXPECT_EQ(out, before + row.expected);
}

// The contexts differ on the same byte. A blank becomes "+" in a query and "%20" in a path, and
// stays raw in a location. Query and path write the bytes C3 A9 as "%C3%A9", a location as
// "%c3%a9", though its backslash becomes "%5C". A location also leaves "%" alone, so the existing
// "%20" is not escaped a second time.
INSTANTIATE_TEST_SUITE_P(
    Escapers, EscapeTest,
    ::testing::Values(EscapeCase{"QueryEscapesAUrl", Escaper::query,
                                 "http://example.test:8080/?a=x+y&b=2",
                                 "http%3A%2F%2Fexample.test%3A8080%2F%3Fa%3Dx%2By%26b%3D2"},
                      EscapeCase{"QueryKeepsUnreserved", Escaper::query, "aZ09-_.~", "aZ09-_.~"},
                      EscapeCase{"QueryWritesBlankAsPlus", Escaper::query, "x y", "x+y"},
                      EscapeCase{"QueryEscapesHighBytesAndDelimiters", Escaper::query,
                                 "\xC3\xA9%;$@", "%C3%A9%25%3B%24%40"},
                      EscapeCase{"QueryEscapesControlBytesAndNul", Escaper::query,
                                 std::string("\0\x1f\x7f\xff", 4), "%00%1F%7F%FF"},
                      EscapeCase{"PathKeepsItsDelimiters", Escaper::path, "/aZ09-_.~$&+,/:;=@",
                                 "/aZ09-_.~$&+,/:;=@"},
                      EscapeCase{"PathEscapesTheRest", Escaper::path, "?#% \xC3\xA9!'()*",
                                 "%3F%23%25%20%C3%A9%21%27%28%29%2A"},
                      EscapeCase{"LocationEscapesHighBytesInLowerCase", Escaper::location,
                                 "/caf\xC3\xA9?a=%20 b", "/caf%c3%a9?a=%20 b"},
                      EscapeCase{"LocationEscapesBackslashes", Escaper::location,
                                 "/\\evil.test/?q=\\", "/%5Cevil.test/?q=%5C"},
                      EscapeCase{"HtmlEscapesMarkupCharacters", Escaper::html,
                                 "<a href=\"x?a=1&b='2'\">",
                                 "&lt;a href=&#34;x?a=1&amp;b=&#39;2&#39;&#34;&gt;"},
                      EscapeCase{"HtmlLeavesPlainText", Escaper::html, "plain", "plain"}),
    [](const auto& row) { return row.param.name; });

struct EscapedPathCase {
  std::string name;
  std::string received;
  // nullopt when the received path has a malformed escape. An empty path is a value, so its row
  // still runs the second half of the test.
  std::optional<std::string> expected;
};

void PrintTo(const EscapedPathCase& row, std::ostream* out) {
  *out << row.name;
}

class EscapedPathTest : public ::testing::TestWithParam<EscapedPathCase> {};

TEST_P(EscapedPathTest, KeepsClientEncodingWhenValidElseReescapes) {
  const EscapedPathCase& row = GetParam();
  EXPECT_EQ(escaped_path(row.received), row.expected);
  // Malformed rows end here, because the decoded path dereferenced below would not exist for them.
  if (!row.expected) return;
  // The appending form, given the decoded path, writes the same behind what is there.
  std::string out = "kept:";
  append_escaped_path(out, row.received, *unescape_path(row.received));
  EXPECT_EQ(out, "kept:" + *row.expected);
}

// One character that may not stand raw makes the whole path be rewritten from its decoded form.
// "/a!b c" holds a raw blank, so the "!" that would otherwise be kept becomes "%21" too. "/a%20b
// c" is decoded to "/a b c" first, which gives "/a%20b%20c" and not a doubly escaped "%2520". A
// valid path is not touched, not even to change the case of "%2f".
INSTANTIATE_TEST_SUITE_P(
    Paths, EscapedPathTest,
    ::testing::Values(
        EscapedPathCase{"PlainPath", "/a/b", "/a/b"}, EscapedPathCase{"EmptyPath", "", ""},
        EscapedPathCase{"ClientEscapeKept", "/a%20b", "/a%20b"},
        EscapedPathCase{"EscapedSlashKept", "/a%2fb", "/a%2fb"},
        EscapedPathCase{"LowerCaseEscapeNotNormalised", "/%7e", "/%7e"},
        EscapedPathCase{"BrowserToleratedCharactersKept", "/a%20b/!'()*[]$&+,;=:@~",
                        "/a%20b/!'()*[]$&+,;=:@~"},
        EscapedPathCase{"BarReescaped", "/a|b", "/a%7Cb"},
        EscapedPathCase{"QuestionMarkReescaped", "/a?b", "/a%3Fb"},
        EscapedPathCase{"RawBlankReescaped", "/a b", "/a%20b"},
        EscapedPathCase{"RawUtf8Reescaped", "/caf\xC3\xA9", "/caf%C3%A9"},
        EscapedPathCase{"EscapeDecodedThenReescapedWhenMixed", "/a%20b c", "/a%20b%20c"},
        EscapedPathCase{"ReescapingEscapesToleratedCharactersToo", "/a!b c", "/a%21b%20c"},
        EscapedPathCase{"MalformedEscape", "/a%zz", std::nullopt},
        EscapedPathCase{"TruncatedEscape", "/a%2", std::nullopt}),
    [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace greeter::url

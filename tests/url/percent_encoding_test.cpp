/*
 * Covers decoding and encoding for the places a URL's text can end up: path, query component,
 * redirect location and HTML. Each place has its own set of characters to keep, so the same byte
 * may be kept by one function and escaped by another. The last test holds the appending forms to
 * the results of those that return a string.
 */
#include "url/percent_encoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace greeter::url {
namespace {

struct UnescapeRow {
  const char* meaning;
  std::string input;
  // No value means the input is refused as a whole, not partly decoded.
  std::optional<std::string> path;
  std::optional<std::string> query_component;
};

TEST(Unescape, DecodesEscapesAndTreatsPlusByContext) {
  const UnescapeRow rows[] = {
      {"plain text unchanged", "abc", "abc", "abc"},
      {"either hex case", "%41%2f%2F", "A//", "A//"},
      {"plus is a blank only in a query", "a+b", "a+b", "a b"},
      {"escaped plus stays plus", "%2B", "+", "+"},
      {"escaped NUL byte", "%00", std::string(1, '\0'), std::string(1, '\0')},
      {"lone percent", "%", std::nullopt, std::nullopt},
      {"one hex digit at the end", "a%4", std::nullopt, std::nullopt},
      {"non-hex digits", "%zz", std::nullopt, std::nullopt},
      {"second digit not hex", "%4g", std::nullopt, std::nullopt},
  };
  // The buffer starts out filled and is passed on from row to row, so a result that still held
  // earlier contents would fail.
  std::string storage = "held before";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.meaning);
    EXPECT_EQ(unescape_path(row.input), row.path);
    EXPECT_EQ(unescape_path(row.input, storage), row.path);
    EXPECT_EQ(unescape_query_component(row.input), row.query_component);
  }
}

// A blank is written as plus, so a real plus has to become %2B or it would be read back as a
// blank. Escapes use upper-case hex.
TEST(QueryEscape, KeepsOnlyUnreservedAndWritesBlankAsPlus) {
  EXPECT_EQ(query_escape("http://example.test:8080/?a=x+y&b=2"),
            "http%3A%2F%2Fexample.test%3A8080%2F%3Fa%3Dx%2By%26b%3D2");
  EXPECT_EQ(query_escape("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(query_escape("x y"), "x+y");
  EXPECT_EQ(query_escape("\xC3\xA9%;$@"), "%C3%A9%25%3B%24%40");
}

TEST(PathEscape, KeepsPathDelimitersAndEscapesTheRest) {
  EXPECT_EQ(path_escape("/aZ09-_.~$&+,/:;=@"), "/aZ09-_.~$&+,/:;=@");
  // '?', '#' and '%' would change how the path is read if left bare. A blank becomes %20 here,
  // since plus stands for itself in a path.
  EXPECT_EQ(path_escape("?#% \xC3\xA9!'()*"), "%3F%23%25%20%C3%A9%21%27%28%29%2A");
}

// Accepts !'()*[] as they are, of which path_escape() escapes at least !'()*; escaped_path() shows
// the effect of that difference.
TEST(IsValidEncodedPath, AcceptsWhatBrowsersLeaveAlone) {
  EXPECT_TRUE(is_valid_encoded_path("/a%20b/!'()*[]$&+,;=:@~"));
  EXPECT_FALSE(is_valid_encoded_path("/a b"));
  EXPECT_FALSE(is_valid_encoded_path("/a|b"));
  EXPECT_FALSE(is_valid_encoded_path("/a?b"));
  EXPECT_FALSE(is_valid_encoded_path("/\xC3\xA9"));
}

struct EscapedPathRow {
  const char* meaning;
  std::string received;
  std::optional<std::string> expected;
};

// A valid path is returned untouched, even with lower-case hex. One bad character makes the whole
// path be decoded and escaped anew: "/a%20b c" becomes "/a b c" and then "/a%20b%20c". That is why
// '!' stays in "/a!b(c)[d]" but turns into %21 in "/a!b c". A malformed escape can't be decoded,
// so there is no result.
TEST(EscapedPath, KeepsClientEncodingWhenValidElseReescapes) {
  const EscapedPathRow rows[] = {
      {"plain path", "/a/b", "/a/b"},
      {"empty path", "", ""},
      {"client escape kept", "/a%20b", "/a%20b"},
      {"escaped slash kept", "/a%2fb", "/a%2fb"},
      {"lower-case escape not normalised", "/%7e", "/%7e"},
      {"browser-tolerated characters kept", "/a!b(c)[d]", "/a!b(c)[d]"},
      {"bar re-escaped", "/a|b", "/a%7Cb"},
      {"raw blank re-escaped", "/a b", "/a%20b"},
      {"raw UTF-8 re-escaped", "/caf\xC3\xA9", "/caf%C3%A9"},
      {"mixed: existing escape decoded then re-escaped", "/a%20b c", "/a%20b%20c"},
      {"re-escaping escapes tolerated characters too", "/a!b c", "/a%21b%20c"},
      {"malformed escape", "/a%zz", std::nullopt},
      {"truncated escape", "/a%2", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.meaning);
    EXPECT_EQ(escaped_path(row.received), row.expected);
  }
}

// Blanks and existing escapes stay as they are. High bytes get lower-case hex, but a backslash
// becomes %5C in upper case. Browsers read a backslash as a slash, so a location starting "/\"
// could otherwise lead to another host.
TEST(EscapeLocation, EscapesHighBytesInLowerCaseAndBackslashesOnly) {
  EXPECT_EQ(escape_location("/caf\xC3\xA9?a=%20 b"), "/caf%c3%a9?a=%20 b");
  EXPECT_EQ(escape_location("/\\evil.test/?q=\\"), "/%5Cevil.test/?q=%5C");
}

// Both kinds of quote are written as numeric references, so the result also fits inside a quoted
// attribute.
TEST(HtmlEscape, EscapesMarkupCharacters) {
  EXPECT_EQ(html_escape("<a href=\"x?a=1&b='2'\">"),
            "&lt;a href=&#34;x?a=1&amp;b=&#39;2&#39;&#34;&gt;");
  EXPECT_EQ(html_escape("plain"), "plain");
}

// The appending forms write behind what the buffer holds, the same bytes as the others.
TEST(AppendForms, WriteBehindWhatIsThere) {
  // Holds a blank, a backslash, high bytes and markup, so each of the four forms has something to
  // escape.
  const std::string text = "/a b\\c\xC3\xA9?<&>";
  const std::string before = "kept:";
  std::string out = before;
  append_query_escaped(out, text);
  EXPECT_EQ(out, before + query_escape(text));
  out = before;
  append_escaped_path(out, text, text);
  EXPECT_EQ(out, before + escaped_path(text, text));
  out = before;
  // A path that needs no escaping must be appended as well, not replace what is there.
  append_escaped_path(out, "/plain/", "/plain/");
  EXPECT_EQ(out, before + "/plain/");
  out = before;
  append_location_escaped(out, text);
  EXPECT_EQ(out, before + escape_location(text));
  out = before;
  append_html_escaped(out, text);
  EXPECT_EQ(out, before + html_escape(text));
}

}  // namespace
}  // namespace greeter::url

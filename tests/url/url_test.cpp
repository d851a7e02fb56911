/*
 * Checks that an absolute URL is split into its parts and written back, and that malformed ones
 * are refused with an exact message. A well-formed row compares both the parsed parts and the
 * rebuilt text, because parsing normalises some inputs and the rebuilt text may differ from what
 * was given. A malformed row compares the complete error, so rewording a message breaks these
 * tests. A last test writes hand-made values to cover a combination parsing does not give in the
 * tables.
 */
#include "url/url.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace greeter::url {
namespace {

struct GoodCase {
  std::string name;
  std::string text;
  Url expected;
  // Differs from the text where parsing normalises: a fragment is cut, the scheme is lowered, and
  // a raw blank in the path is escaped.
  std::string rebuilt;
};

void PrintTo(const GoodCase& row, std::ostream* out) {
  *out << row.name;
}

class WellFormedUrlTest : public ::testing::TestWithParam<GoodCase> {};

TEST_P(WellFormedUrlTest, IsSplitAndRebuilt) {
  const GoodCase& row = GetParam();
  const auto parsed = parse_absolute_url(row.text);
  // An assertion that ends the test, because the lines below dereference the result. The error is
  // read just when the check fails, so it is not touched on success.
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(*parsed, row.expected);
  EXPECT_EQ(to_string(*parsed), row.rebuilt);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, WellFormedUrlTest,
    ::testing::Values(
        GoodCase{"HostPortAndPath", "http://example.test:8080/",
                 Url{"http", "example.test:8080", "/", "", false}, "http://example.test:8080/"},
        GoodCase{"QueryKeptRaw", "https://example.test/a?b=1&c=x+y",
                 Url{"https", "example.test", "/a", "b=1&c=x+y", true},
                 "https://example.test/a?b=1&c=x+y"},
        GoodCase{"LoneQuestionMarkKept", "http://h/a?", Url{"http", "h", "/a", "", true},
                 "http://h/a?"},
        GoodCase{"SecondQuestionMarkBelongsToTheQuery", "http://h/a??",
                 Url{"http", "h", "/a", "?", true}, "http://h/a??"},
        GoodCase{"EmptyPath", "https://cas.example.org",
                 Url{"https", "cas.example.org", "", "", false}, "https://cas.example.org"},
        GoodCase{"EmptyHost", "http:///a", Url{"http", "", "/a", "", false}, "http:///a"},
        GoodCase{"EmptyPortAllowed", "http://h:/", Url{"http", "h:", "/", "", false}, "http://h:/"},
        GoodCase{"IPv6LiteralWithPort", "http://[::1]:80/x",
                 Url{"http", "[::1]:80", "/x", "", false}, "http://[::1]:80/x"},
        GoodCase{"FragmentCut", "http://h/a?b=1#frag", Url{"http", "h", "/a", "b=1", true},
                 "http://h/a?b=1"},
        GoodCase{"SchemeLowerCased", "HTTP://h/", Url{"http", "h", "/", "", false}, "http://h/"},
        GoodCase{"SchemeWithDigitsAndSigns", "a1+b-c.d://h/", Url{"a1+b-c.d", "h", "/", "", false},
                 "a1+b-c.d://h/"},
        GoodCase{"ValidPathEscapesKept", "http://h/a%20b%2f",
                 Url{"http", "h", "/a%20b%2f", "", false}, "http://h/a%20b%2f"},
        GoodCase{"RawBlankInPathEscaped", "http://h/a b", Url{"http", "h", "/a%20b", "", false},
                 "http://h/a%20b"},
        GoodCase{"NonASCIIHostBytesAllowed", "http://caf\xC3\xA9.test/",
                 Url{"http", "caf\xC3\xA9.test", "/", "", false}, "http://caf\xC3\xA9.test/"},
        GoodCase{"EscapedNonASCIIByteInHost", "http://caf%C3%A9.test/",
                 Url{"http", "caf%C3%A9.test", "/", "", false}, "http://caf%C3%A9.test/"}),
    [](const auto& row) { return row.param.name; });

struct BadCase {
  std::string name;
  std::string text;
  std::string error;
};

void PrintTo(const BadCase& row, std::ostream* out) {
  *out << row.name;
}

class MalformedUrlTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(MalformedUrlTest, IsRefusedWithTheReason) {
  const auto parsed = parse_absolute_url(GetParam().text);
  // Ends the test on an unexpected success, since there would be no error to read.
  ASSERT_TRUE(parsed.has_error());
  EXPECT_EQ(parsed.error(), GetParam().error);
}

// The messages quote the input escaped, and the raw literals hold that escaped form: one backslash
// in the host appears as two, and a newline byte as the four characters \x0a. Which fault is
// reported first matters: "u:p@h" fails on the "@", although ":p@h" is no valid port either. The
// port is what follows the last colon, so "h:1:2x" reports ":2x". A bad escape is shown with at
// most two characters after the "%", fewer when the text ends. In a host, an escaped ASCII byte
// such as "%2F" is refused, unlike "%C3%A9" above.
INSTANTIATE_TEST_SUITE_P(
    Urls, MalformedUrlTest,
    ::testing::Values(
        BadCase{"EmptyText", "", R"(parse "": missing protocol scheme)"},
        BadCase{"NoScheme", "example.test/a", R"(parse "example.test/a": missing protocol scheme)"},
        BadCase{"ColonFirst", "://h/", R"(parse "://h/": missing protocol scheme)"},
        BadCase{"SchemeStartingWithADigit", "1http://h/",
                R"(parse "1http://h/": first path segment in URL cannot contain colon)"},
        BadCase{"SchemeHoldingABlank", "ht tp://h/",
                R"(parse "ht tp://h/": first path segment in URL cannot contain colon)"},
        BadCase{"NoAuthority", "http:h/a", R"(parse "http:h/a": missing "//" after scheme)"},
        BadCase{"NonDigitPort", "http://h:abc/",
                R"(parse "http://h:abc/": invalid port ":abc" after host)"},
        BadCase{"PortAfterLastColon", "http://h:1:2x/",
                R"(parse "http://h:1:2x/": invalid port ":2x" after host)"},
        BadCase{"TextAfterIPv6Literal", "http://[::1]x/",
                R"(parse "http://[::1]x/": invalid port "x" after host)"},
        BadCase{"UnclosedIPv6Literal", "http://[::1/",
                R"(parse "http://[::1/": missing ']' in host)"},
        BadCase{"BlankInHost", "http://a b/",
                R"(parse "http://a b/": invalid character " " in host name)"},
        BadCase{"BackslashInHostQuoted", R"(http://a\b/)",
                R"(parse "http://a\\b/": invalid character "\\" in host name)"},
        BadCase{"UserinfoRefused", "http://user@h/",
                R"(parse "http://user@h/": invalid character "@" in host name)"},
        BadCase{"UserinfoRefusedBeforePortCheck", "http://u:p@h/",
                R"(parse "http://u:p@h/": invalid character "@" in host name)"},
        BadCase{"EscapedASCIIInHostRefused", "http://a%2Fb/",
                R"(parse "http://a%2Fb/": invalid URL escape "%2F")"},
        BadCase{"MalformedEscapeInHost", "http://a%zz/",
                R"(parse "http://a%zz/": invalid URL escape "%zz")"},
        BadCase{"MalformedEscapeInPath", "http://h/a%zzz",
                R"(parse "http://h/a%zzz": invalid URL escape "%zz")"},
        BadCase{"TruncatedEscapeInPath", "http://h/a%4",
                R"(parse "http://h/a%4": invalid URL escape "%4")"},
        BadCase{"LonePercentInPath", "http://h/%", R"(parse "http://h/%": invalid URL escape "%")"},
        BadCase{"ControlByte", "http://h/\n",
                R"(parse "http://h/\x0a": invalid control character in URL)"}),
    [](const auto& row) { return row.param.name; });

TEST(UrlToString, AddsQuestionMarkOnlyForAQueryOrAQueryMark) {
  EXPECT_EQ(to_string({"http", "h", "/a", "", false}), "http://h/a");
  EXPECT_EQ(to_string({"http", "h", "/a", "", true}), "http://h/a?");
  EXPECT_EQ(to_string({"http", "h", "/a", "x=1", true}), "http://h/a?x=1");
  // The flag matters for an empty query alone: with text in the query, the "?" is written even
  // when the flag is false.
  EXPECT_EQ(to_string({"http", "", "/", "x=1", false}), "http:///?x=1");
}

}  // namespace
}  // namespace greeter::url

/*
 * Specifies what parse_absolute_url() accepts, how it splits a URL and the exact message it gives
 * when it refuses one. Accepted URLs are also put back together with to_string(), which shows what
 * parsing normalises: the scheme's case, a fragment and characters not allowed in a path. The
 * parser returns either a URL or an error text, so each table first asserts which of the two it
 * got.
 */
#include "url/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace greeter::url {
namespace {

struct GoodRow {
  const char* meaning;
  std::string text;
  Url expected;
  std::string rebuilt;
};

TEST(ParseAbsoluteUrl, SplitsWellFormedUrlsAndRebuildsThem) {
  const GoodRow rows[] = {
      {"host, port and path",
       "http://example.test:8080/",
       {"http", "example.test:8080", "/", "", false},
       "http://example.test:8080/"},
      {"query kept raw",
       "https://example.test/a?b=1&c=x+y",
       {"https", "example.test", "/a", "b=1&c=x+y", true},
       "https://example.test/a?b=1&c=x+y"},
      {"lone question mark kept", "http://h/a?", {"http", "h", "/a", "", true}, "http://h/a?"},
      {"second question mark belongs to the query",
       "http://h/a??",
       {"http", "h", "/a", "?", true},
       "http://h/a??"},
      {"empty path",
       "https://cas.example.org",
       {"https", "cas.example.org", "", "", false},
       "https://cas.example.org"},
      {"empty host", "http:///a", {"http", "", "/a", "", false}, "http:///a"},
      {"empty port allowed", "http://h:/", {"http", "h:", "/", "", false}, "http://h:/"},
      {"IPv6 literal with port",
       "http://[::1]:80/x",
       {"http", "[::1]:80", "/x", "", false},
       "http://[::1]:80/x"},
      {"fragment cut", "http://h/a?b=1#frag", {"http", "h", "/a", "b=1", true}, "http://h/a?b=1"},
      {"scheme lower-cased", "HTTP://h/", {"http", "h", "/", "", false}, "http://h/"},
      {"scheme with digits and signs",
       "a1+b-c.d://h/",
       {"a1+b-c.d", "h", "/", "", false},
       "a1+b-c.d://h/"},
      {"valid path escapes kept",
       "http://h/a%20b%2f",
       {"http", "h", "/a%20b%2f", "", false},
       "http://h/a%20b%2f"},
      {"raw blank in path escaped",
       "http://h/a b",
       {"http", "h", "/a%20b", "", false},
       "http://h/a%20b"},
      {"non-ASCII host bytes allowed",
       "http://caf\xC3\xA9.test/",
       {"http", "caf\xC3\xA9.test", "/", "", false},
       "http://caf\xC3\xA9.test/"},
      {"escaped non-ASCII byte in host",
       "http://caf%C3%A9.test/",
       {"http", "caf%C3%A9.test", "/", "", false},
       "http://caf%C3%A9.test/"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.meaning);
    const auto parsed = parse_absolute_url(row.text);
    // ASSERT leaves the test at once, so a failed parse is not dereferenced below; rows after it
    // then do not run.
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, row.expected);
    EXPECT_EQ(to_string(*parsed), row.rebuilt);
  }
}

struct BadRow {
  const char* meaning;
  std::string text;
  // The full message, with the input quoted inside it. The raw literals show it as printed: the
  // newline in the last row appears as the four characters \x0a, and a backslash is doubled.
  std::string error;
};

TEST(ParseAbsoluteUrl, ReportsWhyATextIsNoAbsoluteUrl) {
  const BadRow rows[] = {
      {"empty text", "", R"(parse "": missing protocol scheme)"},
      {"no scheme", "example.test/a", R"(parse "example.test/a": missing protocol scheme)"},
      {"colon first", "://h/", R"(parse "://h/": missing protocol scheme)"},
      {"scheme starting with a digit", "1http://h/",
       R"(parse "1http://h/": first path segment in URL cannot contain colon)"},
      {"scheme holding a blank", "ht tp://h/",
       R"(parse "ht tp://h/": first path segment in URL cannot contain colon)"},
      {"no authority", "http:h/a", R"(parse "http:h/a": missing "//" after scheme)"},
      {"non-digit port", "http://h:abc/",
       R"(parse "http://h:abc/": invalid port ":abc" after host)"},
      {"port after last colon", "http://h:1:2x/",
       R"(parse "http://h:1:2x/": invalid port ":2x" after host)"},
      {"text after IPv6 literal", "http://[::1]x/",
       R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"unclosed IPv6 literal", "http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"blank in host", "http://a b/",
       R"(parse "http://a b/": invalid character " " in host name)"},
      {"backslash in host quoted", R"(http://a\b/)",
       R"(parse "http://a\\b/": invalid character "\\" in host name)"},
      {"userinfo refused", "http://user@h/",
       R"(parse "http://user@h/": invalid character "@" in host name)"},
      {"userinfo refused before port check", "http://u:p@h/",
       R"(parse "http://u:p@h/": invalid character "@" in host name)"},
      {"escaped ASCII in host refused", "http://a%2Fb/",
       R"(parse "http://a%2Fb/": invalid URL escape "%2F")"},
      {"malformed escape in host", "http://a%zz/",
       R"(parse "http://a%zz/": invalid URL escape "%zz")"},
      {"malformed escape in path", "http://h/a%zzz",
       R"(parse "http://h/a%zzz": invalid URL escape "%zz")"},
      {"truncated escape in path", "http://h/a%4",
       R"(parse "http://h/a%4": invalid URL escape "%4")"},
      {"lone percent in path", "http://h/%", R"(parse "http://h/%": invalid URL escape "%")"},
      {"control byte", "http://h/\n", R"(parse "http://h/\x0a": invalid control character in URL)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.meaning);
    const auto parsed = parse_absolute_url(row.text);
    ASSERT_TRUE(parsed.has_error());
    EXPECT_EQ(parsed.error(), row.error);
  }
}

TEST(UrlToString, AddsQuestionMarkOnlyForAQueryOrAQueryMark) {
  EXPECT_EQ(to_string({"http", "h", "/a", "", false}), "http://h/a");
  EXPECT_EQ(to_string({"http", "h", "/a", "", true}), "http://h/a?");
  EXPECT_EQ(to_string({"http", "h", "/a", "x=1", true}), "http://h/a?x=1");
  // A query that isn't empty gets its question mark even though the flag is false. The empty host
  // leaves three slashes in a row.
  EXPECT_EQ(to_string({"http", "", "/", "x=1", false}), "http:///?x=1");
}

}  // namespace
}  // namespace greeter::url

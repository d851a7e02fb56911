/*
 * Checks both directions of the session cookie, reading it from Cookie headers and writing its
 * Set-Cookie line, and then the identifiers it carries. Reading is driven by a table of header
 * lines; the quoted flag it yields is the one the writer takes, so a value that came in quotes can
 * go back in quotes. The tests share no state and may run in any order.
 */
#include "backend/signon/session_cookie.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <set>

namespace greeter::signon {
namespace {

struct FindCase {
  std::string name;
  std::vector<std::string> cookie_headers;
  // nullopt means no valid cookie is found, which differs from "", a cookie that is there with an
  // empty value.
  std::optional<std::string> value;
  bool quoted = false;
};

void PrintTo(const FindCase& row, std::ostream* out) {
  *out << row.name;
}

class FindCookieTest : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindCookieTest, FindsTheFirstValidSessionCookie) {
  std::vector<http::HeaderField> fields;
  // Each line becomes a Cookie field of its own, in the row's order, which FirstHeaderWins relies
  // on.
  for (const std::string& line : GetParam().cookie_headers) fields.push_back({"Cookie", line});
  const auto cookie = find_cookie(http::Headers(fields), kSessionCookieName);
  // Fatal, so that past this point a found cookie implies an expected value to dereference.
  ASSERT_EQ(cookie.has_value(), GetParam().value.has_value());
  if (cookie) {
    EXPECT_EQ(cookie->value, *GetParam().value);
    EXPECT_EQ(cookie->quoted, GetParam().quoted);
  }
}

// An invalid value does not end the search: in "_cas_session=a\b; _cas_session=good" the backslash
// rules out the first pair and "good" is found.
INSTANTIATE_TEST_SUITE_P(
    Headers, FindCookieTest,
    ::testing::Values(
        FindCase{"None", {}, std::nullopt}, FindCase{"Plain", {"_cas_session=abc"}, "abc"},
        FindCase{"AmongOthersWithBlanks", {"a=1;  _cas_session=abc ; b=2"}, "abc"},
        FindCase{"FirstPairWins", {"_cas_session=one; _cas_session=two"}, "one"},
        FindCase{"FirstHeaderWins", {"x=1", "_cas_session=one", "_cas_session=two"}, "one"},
        FindCase{"NameIsCaseSensitive", {"_CAS_SESSION=abc"}, std::nullopt},
        FindCase{"InvalidValueSkipped", {"_cas_session=a\\b; _cas_session=good"}, "good"},
        FindCase{"QuotedValueUnquoted", {"_cas_session=\"abc\""}, "abc", true},
        FindCase{"LoneQuoteInvalid", {"_cas_session=\"abc"}, std::nullopt},
        FindCase{"EmptyValueCounts", {"_cas_session="}, ""},
        FindCase{"NameWithoutEqualsHasEmptyValue", {"_cas_session"}, ""},
        FindCase{"ControlByteInvalid", {std::string("_cas_session=a\x01") + "b"}, std::nullopt}),
    [](const auto& row) { return row.param.name; });

std::string set_cookie_line(const SessionCookie& cookie, std::chrono::seconds max_age) {
  std::string line;
  append_set_cookie_line(line, "_cas_session", cookie, max_age);
  return line;
}

TEST(SetCookieLine, WritesNameValueAndMaxAgeOnly) {
  EXPECT_EQ(set_cookie_line({"abc", false}, std::chrono::seconds(86400)),
            "_cas_session=abc; Max-Age=86400");
  EXPECT_EQ(set_cookie_line({"abc", true}, std::chrono::seconds(0)),
            "_cas_session=\"abc\"; Max-Age=0");
  // The blank forces quotes although the flag is false.
  EXPECT_EQ(set_cookie_line({"a b", false}, std::chrono::seconds(0)),
            "_cas_session=\"a b\"; Max-Age=0");
}

TEST(SessionIdentifier, Is64LettersAndDigitsAndNeverRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const auto identifier = new_session_identifier();
    ASSERT_TRUE(identifier);
    const std::string characters(identifier->view());
    EXPECT_THAT(characters, ::testing::MatchesRegex("[a-zA-Z0-9]{64}"));
    // insert reports false for a value already in the set, which is how a repeat shows.
    EXPECT_TRUE(seen.insert(characters).second);
  }
}

}  // namespace
}  // namespace greeter::signon

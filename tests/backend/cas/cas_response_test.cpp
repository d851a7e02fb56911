/*
 * Feeds whole CAS answers to the two readers and checks that each yields the exact user name or
 * fails. Most cases are rows of a table that check_rows runs through the reader it is given, with
 * bodies built by small helpers that wrap content in a valid envelope, so a row shows only what
 * differs. The XML reader is tested for structure and namespaces, attribute values, entities and
 * deep nesting, the plain text reader for its line format.
 */
#include "backend/cas/cas_response.hpp"

#include "tests/support/cas_bodies.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace greeter::cas {
namespace {

// A row names the user it must yield, or nullopt when the answer must fail.
struct Row {
  // A view, so it must outlive the row; the tables here pass string literals.
  std::string_view meaning;
  // Owned, since most bodies are joined from pieces and would otherwise be gone before the check.
  std::string body;
  // An empty string is not the same as nullopt: it asks for a success whose user name is empty.
  std::optional<std::string> user;
};

// The reader comes as a function pointer, so the XML and the plain text tables share one check.
// Only the presence of an error is tested for failing rows, not its wording.
void check_rows(const std::vector<Row>& rows,
                boost::system::result<std::string, std::string> (*read)(std::string_view)) {
  for (const auto& row : rows) {
    // All rows fail on the same few source lines; the trace adds the row's meaning to the message
    // so that the failing one can be found.
    SCOPED_TRACE(row.meaning);
    const auto result = read(row.body);
    if (row.user) {
      // ASSERT returns from check_rows on failure, which keeps the next line from reading a
      // missing value but also leaves the later rows of the table unchecked. The EXPECT checks let
      // the loop go on.
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, *row.user);
    } else {
      EXPECT_FALSE(result.has_value()) << "user: " << *result;
    }
  }
}

// Binds the prefix cas, not the default namespace: content placed inside must write cas: itself to
// be in the CAS namespace, and an element without a prefix is in none.
constexpr std::string_view kOpen =
    R"(<cas:serviceResponse xmlns:cas="http://www.yale.edu/tp/cas">)";
constexpr std::string_view kClose = "</cas:serviceResponse>";

// A serviceResponse root around the given content.
std::string answer(std::string_view content) {
  return std::string{kOpen} + std::string{content} + std::string{kClose};
}

// A success for jdoe whose attributes hold the given content.
std::string success_with_attributes(std::string_view attributes) {
  // The user is valid and comes before the attributes, so when such an answer is refused the cause
  // lies in the attributes given.
  return answer("<cas:authenticationSuccess><cas:user>jdoe</cas:user><cas:attributes>" +
                std::string{attributes} + "</cas:attributes></cas:authenticationSuccess>");
}

// A success for jdoe whose success element holds `inside` after the user.
std::string success_holding(std::string_view inside) {
  // The content becomes a sibling of the user, outside any attributes element, and is inserted as
  // raw XML without escaping.
  return answer("<cas:authenticationSuccess><cas:user>jdoe</cas:user>" + std::string{inside} +
                "</cas:authenticationSuccess>");
}

// The namespace counts at the root only: one extra slash in its URI fails the answer, while the
// children are matched by local name under any prefix. Position counts too: a success must sit
// directly under the root, and a user directly inside the success. Garbage after the closed root
// is ignored, yet a root that never closes fails, so a user already seen is not enough.
TEST(ReadCas2Response, FindsTheUserOrTheFailure) {
  check_rows(
      {
          {"typical success", answer(R"(
  <cas:authenticationSuccess>
    <cas:user>jdoe</cas:user>
    <cas:attributes><cas:authenticationDate>2026-12-14T10:00:00Z</cas:authenticationDate><cas:isFromNewLogin>true</cas:isFromNewLogin></cas:attributes>
  </cas:authenticationSuccess>
)"),
           "jdoe"},
          {"line break and blanks in user kept",
           answer("<cas:authenticationSuccess><cas:user>\n  jdoe </cas:user>"
                  "</cas:authenticationSuccess>"),
           "\n  jdoe "},
          {"text of element nested in user skipped",
           answer("<cas:authenticationSuccess><cas:user>jd<cas:x>zzz</cas:x>oe</cas:user>"
                  "</cas:authenticationSuccess>"),
           "jdoe"},
          {"last of two users wins",
           answer("<cas:authenticationSuccess><cas:user>first</cas:user>"
                  "<cas:user>second</cas:user></cas:authenticationSuccess>"),
           "second"},
          {"user not directly inside success ignored",
           answer("<cas:authenticationSuccess><cas:proxies><cas:user>proxy</cas:user>"
                  "</cas:proxies></cas:authenticationSuccess>"),
           ""},
          {"no user gives the empty name",
           answer("<cas:authenticationSuccess></cas:authenticationSuccess>"), ""},
          {"entity and character references decoded",
           answer("<cas:authenticationSuccess><cas:user>a&amp;b&#33;<![CDATA[<c>]]></cas:user>"
                  "</cas:authenticationSuccess>"),
           "a&b!<c>"},
          {"children matched in any namespace",
           answer(R"(<x:authenticationSuccess xmlns:x="urn:other"><user>jdoe</user>)"
                  "</x:authenticationSuccess>"),
           "jdoe"},
          {"default namespace on the root, user in another namespace",
           R"(<serviceResponse xmlns="http://www.yale.edu/tp/cas"><authenticationSuccess>)"
           R"(<o:user xmlns:o="urn:other">jdoe</o:user></authenticationSuccess></serviceResponse>)",
           "jdoe"},
          {"default namespace on the root",
           R"(<serviceResponse xmlns="http://www.yale.edu/tp/cas"><authenticationSuccess>)"
           "<user>jdoe</user></authenticationSuccess></serviceResponse>",
           "jdoe"},
          {"custom prefix",
           R"(<c:serviceResponse xmlns:c="http://www.yale.edu/tp/cas"><c:authenticationSuccess>)"
           "<c:user>jdoe</c:user></c:authenticationSuccess></c:serviceResponse>",
           "jdoe"},
          {"xml declaration and comments allowed",
           R"(<?xml version="1.0" encoding="UTF-8"?><!-- hi -->)" +
               answer("<cas:authenticationSuccess><cas:user>jdoe</cas:user>"
                      "</cas:authenticationSuccess>"),
           "jdoe"},
          {"trailing garbage after the root ignored",
           answer("<cas:authenticationSuccess><cas:user>jdoe</cas:user>"
                  "</cas:authenticationSuccess>") +
               "<<<not xml &bogus; </open>",
           "jdoe"},
          {"failure",
           answer(
               R"(<cas:authenticationFailure code="INVALID_TICKET">bad</cas:authenticationFailure>)"),
           std::nullopt},
          {"failure wins over success",
           answer("<cas:authenticationSuccess><cas:user>jdoe</cas:user>"
                  "</cas:authenticationSuccess><cas:authenticationFailure code=\"X\"/>"),
           std::nullopt},
          {"neither success nor failure", answer("<cas:somethingElse/>"), std::nullopt},
          {"success not directly under the root",
           answer("<cas:wrap><cas:authenticationSuccess><cas:user>jdoe</cas:user>"
                  "</cas:authenticationSuccess></cas:wrap>"),
           std::nullopt},
          {"wrong root name",
           R"(<cas:serviceAnswer xmlns:cas="http://www.yale.edu/tp/cas"><cas:authenticationSuccess>)"
           "<cas:user>jdoe</cas:user></cas:authenticationSuccess></cas:serviceAnswer>",
           std::nullopt},
          {"wrong namespace",
           R"(<cas:serviceResponse xmlns:cas="http://www.yale.edu/tp/cas/"><cas:authenticationSuccess>)"
           "<cas:user>jdoe</cas:user></cas:authenticationSuccess></cas:serviceResponse>",
           std::nullopt},
          {"no namespace",
           "<serviceResponse><authenticationSuccess><user>jdoe</user></authenticationSuccess>"
           "</serviceResponse>",
           std::nullopt},
          {"undeclared prefix",
           "<cas:serviceResponse><cas:authenticationSuccess><cas:user>jdoe</cas:user>"
           "</cas:authenticationSuccess></cas:serviceResponse>",
           std::nullopt},
          {"malformed xml",
           answer("<cas:authenticationSuccess><cas:user>jdoe</cas:authenticationSuccess>"),
           std::nullopt},
          {"unclosed root",
           std::string{kOpen} +
               "<cas:authenticationSuccess><cas:user>jdoe</cas:user></cas:authenticationSuccess>",
           std::nullopt},
          {"empty body", "", std::nullopt},
          {"plain text body", "yes\njdoe\n", std::nullopt},
      },
      read_cas2_response);
}

// Pins which attribute values fail an otherwise good answer. Only the named attributes inside the
// attributes element are checked, and each occurrence counts: a good first date does not excuse a
// bad second one.
TEST(ReadCas2Response, ChecksTheDateAndBooleanAttributes) {
  // The value goes into the XML unescaped, so a row must not hold markup characters it does not
  // mean as markup.
  const auto date = [](std::string_view value) {
    return success_with_attributes("<cas:authenticationDate>" + std::string{value} +
                                   "</cas:authenticationDate>");
  };
  const auto new_login = [](std::string_view value) {
    return success_with_attributes("<cas:isFromNewLogin>" + std::string{value} +
                                   "</cas:isFromNewLogin>");
  };
  // A second boolean attribute, so the rows show that the check is not tied to isFromNewLogin
  // alone.
  const auto long_term = [](std::string_view value) {
    return success_with_attributes("<cas:longTermAuthenticationRequestTokenUsed>" +
                                   std::string{value} +
                                   "</cas:longTermAuthenticationRequestTokenUsed>");
  };
  // Dates and booleans differ in strictness. A date must have a zone and no blank before it, while
  // a boolean may be padded or even empty: " \r\n\tFalse\n" passes. Case is not simply ignored, as
  // "False" passes and "tRUE" fails.
  check_rows(
      {
          {"date with offset", date("2026-12-14T10:00:00+01:00"), "jdoe"},
          {"date with offset and fraction", date("2024-01-02T03:04:05.123+01:00"), "jdoe"},
          {"date with region", date("2018-06-21T13:43:07.597+08:00[Asia/Shanghai]"), "jdoe"},
          {"date with text after the region", date("2018-06-21T13:43:07.597+08:00[Asia/Shanghai]x"),
           std::nullopt},
          {"date with a blank for the T", date("2024-01-02 03:04:05Z"), std::nullopt},
          {"date with surrounding blanks", date(" 2026-12-14T10:00:00Z"), std::nullopt},
          {"date without zone", date("2026-12-14T10:00:00"), std::nullopt},
          {"empty date", date(""), std::nullopt},
          {"second of two dates bad",
           success_with_attributes(
               "<cas:authenticationDate>2026-12-14T10:00:00Z</cas:authenticationDate>"
               "<cas:authenticationDate>yesterday</cas:authenticationDate>"),
           std::nullopt},
          {"date outside attributes not checked",
           answer("<cas:authenticationSuccess><cas:user>jdoe</cas:user>"
                  "<cas:authenticationDate>junk</cas:authenticationDate>"
                  "</cas:authenticationSuccess>"),
           "jdoe"},
          {"boolean true", new_login("true"), "jdoe"},
          {"boolean padded", new_login(" \r\n\tFalse\n"), "jdoe"},
          {"boolean empty", new_login(""), "jdoe"},
          {"boolean only blanks", new_login("  "), "jdoe"},
          {"boolean one letter", long_term("t"), "jdoe"},
          {"boolean zero", long_term("0"), "jdoe"},
          {"boolean yes", new_login("yes"), std::nullopt},
          {"boolean mixed case", new_login("tRUE"), std::nullopt},
          {"long-term boolean bad", long_term("2"), std::nullopt},
          {"other attributes ignored", success_with_attributes("<cas:mail>not checked</cas:mail>"),
           "jdoe"},
          {"other date-like attribute not checked",
           success_with_attributes("<cas:loginDate>yesterday</cas:loginDate>"), "jdoe"},
      },
      read_cas2_response);
}

// The predefined &amp; and character references are decoded in the first test; here the references
// are to entities that a document declares itself, fetches from elsewhere or never declares, and
// each must fail the whole answer instead of giving a shortened or empty name.
TEST(ReadCas2Response, RefusesEntityTricks) {
  // Each level repeats the one before ten times: a is 10 letters, b 100, c 1000 and d 10000. The
  // expansion is thus modest, and the row expects a refusal even at that size.
  const std::string billion_laughs = R"(<?xml version="1.0"?>
<!DOCTYPE cas:serviceResponse [
  <!ENTITY a "aaaaaaaaaa">
  <!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">
  <!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">
  <!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">
]>)" + answer("<cas:authenticationSuccess><cas:user>&d;</cas:user></cas:authenticationSuccess>");
  // The entity stands for a local file, so a success here would mean that the file was read into
  // the user name or the reference was silently dropped.
  const std::string external_entity = R"(<?xml version="1.0"?>
<!DOCTYPE cas:serviceResponse [ <!ENTITY secret SYSTEM "file:///etc/passwd"> ]>)" +
                                      answer(
                                          "<cas:authenticationSuccess><cas:user>&secret;"
                                          "</cas:user></cas:authenticationSuccess>");
  // The document itself declares nothing: fromdtd could come only from the external DTD, so a
  // reader that does not load it is left with an unknown entity and must fail.
  const std::string external_dtd =
      R"(<!DOCTYPE cas:serviceResponse SYSTEM "http://127.0.0.1:1/evil.dtd">)" +
      answer(
          "<cas:authenticationSuccess><cas:user>&fromdtd;</cas:user>"
          "</cas:authenticationSuccess>");
  // Has no DOCTYPE at all, unlike the bodies above. Dropping the unknown reference would give an
  // empty name, which counts as a success elsewhere in these tests.
  const std::string undeclared_entity =
      answer("<cas:authenticationSuccess><cas:user>&nope;</cas:user></cas:authenticationSuccess>");
  // The second row puts its reference in an element beside the user, so the refusal must not
  // depend on whether the text around the reference is wanted.
  check_rows(
      {
          {"billion laughs", billion_laughs, std::nullopt},
          {"a billion laughs",
           greeter::testing::entity_bomb_doctype("cas:serviceResponse") +
               success_holding("<x>&lol9;</x>"),
           std::nullopt},
          {"external entity", external_entity, std::nullopt},
          {"entity from an external dtd", external_dtd, std::nullopt},
          {"undeclared entity", undeclared_entity, std::nullopt},
      },
      read_cas2_response);
}

// The nesting follows a user that is already complete. The closed row must still succeed, and the
// unclosed one must fail, which shows that the reader goes on through the deep part instead of
// stopping at the user.
TEST(ReadCas2Response, SurvivesDeepNestingBesideTheUser) {
  check_rows(
      {
          {"deeply nested and closed",
           success_holding(greeter::testing::nested_elements(100'000, true)), "jdoe"},
          {"deeply nested, never closed",
           success_holding(greeter::testing::nested_elements(100'000, false)), std::nullopt},
      },
      read_cas2_response);
}

// Here the nesting is inside the user element, where a reader that recurses once per level, or
// collects text at any depth, would go wrong. The x at the bottom is text of a nested element, so
// the name must stay jdoe.
TEST(ReadCas2Response, SurvivesDeepNesting) {
  std::string nested;
  // The two loops must run equally often, or the body is malformed and the test would fail for
  // that reason instead of for its depth.
  for (int i = 0; i < 100000; ++i) nested += "<a>";
  nested += "x";
  for (int i = 0; i < 100000; ++i) nested += "</a>";
  const auto result =
      read_cas2_response(answer("<cas:authenticationSuccess><cas:user>jdoe" + nested +
                                "</cas:user></cas:authenticationSuccess>"));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, "jdoe");
}

// The body must start with exactly "yes" and a line feed, and end with another line feed; what
// lies between is the user, taken as it is. So "yes\n\n" gives an empty name while "yes\n" lacks
// the user's line and fails, and "yes\nj\ndoe\n" loses only its last line feed, giving "j\ndoe".
TEST(ReadCas1Response, AcceptsOnlyYesWithAUserLine) {
  check_rows(
      {
          {"success", "yes\njdoe\n", "jdoe"},
          {"empty user", "yes\n\n", ""},
          {"user with inner line break kept", "yes\nj\ndoe\n", "j\ndoe"},
          {"refusal", "no\n\n", std::nullopt},
          {"yes without final line feed", "yes\njdoe", std::nullopt},
          {"only yes and line feed", "yes\n", std::nullopt},
          {"upper-case yes", "YES\njdoe\n", std::nullopt},
          {"carriage return after yes", "yes\r\njdoe\n", std::nullopt},
          {"no with a user", "no\njdoe\n", std::nullopt},
          {"another word", "ok\njdoe\n", std::nullopt},
          {"empty", "", std::nullopt},
      },
      read_cas1_response);
}

}  // namespace
}  // namespace greeter::cas

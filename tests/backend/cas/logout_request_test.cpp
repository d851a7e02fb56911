/*
 * Checks how a CAS logout notice is read, from XML text to the ticket it names. Small helpers
 * build notices by joining strings without escaping, so a row can hold broken XML as easily as
 * valid XML. One table drives ticket_to_log_out, which also requires a valid IssueInstant, and
 * expects either a ticket or part of an error message. Two further tests look at
 * read_logout_request, which returns the fields and leaves the IssueInstant unchecked.
 */
#include "backend/cas/logout_request.hpp"

#include "tests/support/cas_bodies.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace greeter::cas {
namespace {

// The blank at the end of the first literal keeps the two declarations apart once the compiler
// joins them. None follows the second, so the helpers and rows add their own before further
// attributes.
constexpr std::string_view kNamespaces = R"(xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" )"
                                         R"(xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion")";
constexpr std::string_view kAttributes =
    R"(ID="LR-1" Version="2.0" IssueInstant="2026-12-14T10:00:00Z")";

// A samlp:LogoutRequest root with the usual namespaces and attributes around the content.
std::string notice(std::string_view content) {
  return "<samlp:LogoutRequest " + std::string{kNamespaces} + " " + std::string{kAttributes} + ">" +
         std::string{content} + "</samlp:LogoutRequest>";
}

// A notice for ST-1 issued at `instant`.
std::string issued_at(std::string_view instant) {
  // Carries neither ID nor Version, so the rows that expect ST-1 from it also show that neither is
  // required.
  return R"(<samlp:LogoutRequest )" + std::string{kNamespaces} + R"( IssueInstant=")" +
         std::string{instant} + R"(">)" +
         "<samlp:SessionIndex>ST-1</samlp:SessionIndex></samlp:LogoutRequest>";
}

// A row gives the ticket the notice must yield, or nullopt with a part of the expected error.
struct Row {
  std::string_view meaning;
  // Owned, because rows build it from temporaries that are gone before the loop reads it.
  std::string xml;
  // An empty string is not the same as nullopt: it means the notice was accepted but named no
  // ticket.
  std::optional<std::string> ticket;
  std::string_view error_part = {};
};

// The root must be LogoutRequest in the SAML protocol namespace, but SessionIndex is matched by
// local name alone, so one in urn:other still counts. It must sit directly under the root, and the
// last one wins: ST-1 followed by ST-2 gives ST-2. Text inside a nested element is left out, and
// blanks around the result are trimmed.
TEST(TicketToLogOut, ReadsTheSessionIndexOrExplainsTheRejection) {
  const std::vector<Row> rows = {
      {"typical notice",
       notice("<saml:NameID>@NOT_USED@</saml:NameID><samlp:SessionIndex>ST-1-abc"
              "</samlp:SessionIndex>"),
       "ST-1-abc"},
      {"default namespace on the root",
       R"(<LogoutRequest xmlns="urn:oasis:names:tc:SAML:2.0:protocol" )" +
           std::string{kAttributes} + "><SessionIndex>ST-1</SessionIndex></LogoutRequest>",
       "ST-1"},
      {"custom prefix",
       R"(<p:LogoutRequest xmlns:p="urn:oasis:names:tc:SAML:2.0:protocol" )" +
           std::string{kAttributes} + "><p:SessionIndex>ST-1</p:SessionIndex></p:LogoutRequest>",
       "ST-1"},
      {"SessionIndex without namespace",
       R"(<p:LogoutRequest xmlns:p="urn:oasis:names:tc:SAML:2.0:protocol" )" +
           std::string{kAttributes} + "><SessionIndex>ST-1</SessionIndex></p:LogoutRequest>",
       "ST-1"},
      {"SessionIndex in another namespace",
       notice(R"(<o:SessionIndex xmlns:o="urn:other">ST-1</o:SessionIndex>)"), "ST-1"},
      {"attributes in another namespace",
       R"(<samlp:LogoutRequest )" + std::string{kNamespaces} +
           R"( xmlns:o="urn:other" o:IssueInstant="2026-12-14T10:00:00Z">)"
           "<samlp:SessionIndex>ST-1</samlp:SessionIndex></samlp:LogoutRequest>",
       "ST-1"},
      {"NameID in another namespace ignored",
       notice(R"(<o:NameID xmlns:o="urn:other">x</o:NameID><samlp:SessionIndex>ST-1)"
              "</samlp:SessionIndex>"),
       "ST-1"},
      {"SessionIndex trimmed", notice("<samlp:SessionIndex>\n\t ST-1 \r\n</samlp:SessionIndex>"),
       "ST-1"},
      {"empty NameID",
       notice("<saml:NameID></saml:NameID><samlp:SessionIndex>ST-1</samlp:SessionIndex>"), "ST-1"},
      {"SessionIndex of blanks only gives the empty ticket",
       notice("<samlp:SessionIndex> \n </samlp:SessionIndex>"), ""},
      {"text of nested element skipped",
       notice("<samlp:SessionIndex>ST-<b>zzz</b>1</samlp:SessionIndex>"), "ST-1"},
      {"later SessionIndex wins",
       notice("<samlp:SessionIndex>ST-1</samlp:SessionIndex>"
              "<samlp:SessionIndex>ST-2</samlp:SessionIndex>"),
       "ST-2"},
      {"SessionIndex not directly under the root ignored",
       notice("<samlp:Extensions><samlp:SessionIndex>ST-1</samlp:SessionIndex>"
              "</samlp:Extensions>"),
       ""},
      {"missing SessionIndex gives the empty ticket", notice("<saml:NameID>x</saml:NameID>"), ""},
      {"rfc1123 IssueInstant",
       R"(<samlp:LogoutRequest )" + std::string{kNamespaces} +
           R"( IssueInstant="Mon, 14 Dec 2026 10:00:00 +0100">)"
           "<samlp:SessionIndex>ST-1</samlp:SessionIndex></samlp:LogoutRequest>",
       "ST-1"},
      {"trailing garbage after the root ignored",
       notice("<samlp:SessionIndex>ST-1</samlp:SessionIndex>") + "<oops", "ST-1"},
      {"missing IssueInstant",
       R"(<samlp:LogoutRequest )" + std::string{kNamespaces} +
           R"( ID="LR-1"><samlp:SessionIndex>ST-1</samlp:SessionIndex></samlp:LogoutRequest>)",
       std::nullopt, R"(parsing time "")"},
      {"IssueInstant with fractional seconds before Z", issued_at("2024-01-02T03:04:05.123Z"),
       "ST-1"},
      {"IssueInstant offset without colon", issued_at("2024-01-02T03:04:05+0200"), "ST-1"},
      {"IssueInstant offset with colon, whole seconds", issued_at("2024-01-02T03:04:05+02:00"),
       "ST-1"},
      {"rfc1123 IssueInstant with a zone name", issued_at("Tue, 02 Jan 2024 03:04:05 GMT"),
       std::nullopt, R"(parsing time "Tue, 02 Jan 2024 03:04:05 GMT")"},
      {"IssueInstant with surrounding blanks", issued_at(" 2024-01-02T03:04:05Z"), std::nullopt,
       R"(parsing time " 2024-01-02T03:04:05Z")"},
      {"IssueInstant offset with colon",
       R"(<samlp:LogoutRequest )" + std::string{kNamespaces} +
           R"( IssueInstant="2026-12-14T13:42:34.955187+00:00">)"
           "<samlp:SessionIndex>ST-1</samlp:SessionIndex></samlp:LogoutRequest>",
       "ST-1"},
      {"IssueInstant without zone",
       R"(<samlp:LogoutRequest )" + std::string{kNamespaces} +
           R"( IssueInstant="2026-12-14T10:00:00">)"
           "<samlp:SessionIndex>ST-1</samlp:SessionIndex></samlp:LogoutRequest>",
       std::nullopt, R"(parsing time "2026-12-14T10:00:00": not a valid IssueInstant)"},
      {"wrong root name", R"(<samlp:foo )" + std::string{kNamespaces} + "/>", std::nullopt,
       "expected element <LogoutRequest> in namespace urn:oasis:names:tc:SAML:2.0:protocol "
       "but have <foo>"},
      {"root in the assertion namespace",
       R"(<saml:LogoutRequest )" + std::string{kNamespaces} + " " + std::string{kAttributes} + "/>",
       std::nullopt, "in namespace urn:oasis:names:tc:SAML:2.0:assertion"},
      {"root without namespace", "<LogoutRequest " + std::string{kAttributes} + "/>", std::nullopt,
       "but have <LogoutRequest> in no namespace"},
      {"undeclared prefix", "<samlp:LogoutRequest/>", std::nullopt,
       "XML syntax error on line 1: unbound prefix"},
      {"malformed xml", notice("<samlp:SessionIndex>ST-1</samlp:Other>"), std::nullopt,
       "XML syntax error on line 1: mismatched tag"},
      {"error line counted", "<samlp:LogoutRequest " + std::string{kNamespaces} + ">\n\n<a></b>",
       std::nullopt, "XML syntax error on line 3:"},
      {"empty document", "", std::nullopt, "XML syntax error on line 1: no element found"},
      {"entity declaration",
       R"(<!DOCTYPE x [ <!ENTITY t "ST-1"> ]>)" +
           notice("<samlp:SessionIndex>&t;</samlp:SessionIndex>"),
       std::nullopt, "entity declarations are not allowed"},
      {"external entity",
       R"(<!DOCTYPE x [ <!ENTITY t SYSTEM "file:///etc/hostname"> ]>)" +
           notice("<samlp:SessionIndex>&t;</samlp:SessionIndex>"),
       std::nullopt, "entity declarations are not allowed"},
      {"a billion laughs",
       greeter::testing::entity_bomb_doctype("samlp:LogoutRequest") +
           notice("<samlp:SessionIndex>ST-1</samlp:SessionIndex><x>&lol9;</x>"),
       std::nullopt, "entity declarations are not allowed"},
      {"deeply nested child closed",
       notice("<samlp:SessionIndex>ST-1</samlp:SessionIndex>" +
              greeter::testing::nested_elements(100'000, true)),
       "ST-1"},
      {"deeply nested child never closed",
       notice("<samlp:SessionIndex>ST-1</samlp:SessionIndex>" +
              greeter::testing::nested_elements(100'000, false)),
       std::nullopt, "XML syntax error on line 1:"},
  };
  for (const auto& row : rows) {
    // Adds the row's meaning to failure messages, since all rows share the same assertions.
    SCOPED_TRACE(row.meaning);
    const auto result = ticket_to_log_out(row.xml);
    // Tests for presence, so a row expecting the empty ticket takes this branch too.
    if (row.ticket) {
      // A failed ASSERT leaves the whole test, not just this round of the loop, so the rows after
      // a failing one are not run.
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, *row.ticket);
    } else {
      // The streamed ticket is read only when the assertion fails, which is exactly when there is
      // one.
      ASSERT_FALSE(result.has_value()) << "ticket: " << *result;
      // Looks for a part of the message, so a row can fix the line number and leave the rest of
      // the wording open.
      EXPECT_NE(result.error().find(row.error_part), std::string::npos) << result.error();
    }
  }
}

TEST(ReadLogoutRequest, ReadsEveryField) {
  // The notice is a temporary that is gone after this statement, so the fields read below must not
  // refer to its text.
  const auto request =
      read_logout_request(notice("<saml:NameID> user@example.org </saml:NameID>"
                                 "<samlp:SessionIndex>ST-1-abc</samlp:SessionIndex>"));
  ASSERT_TRUE(request.has_value()) << request.error();
  EXPECT_EQ(request->id, "LR-1");
  EXPECT_EQ(request->version, "2.0");
  EXPECT_EQ(request->issue_instant, "2026-12-14T10:00:00Z");
  // Blanks around the NameID are trimmed, while the IssueInstant attribute stays as written, as
  // the next test shows.
  EXPECT_EQ(request->name_id, "user@example.org");
  EXPECT_EQ(request->session_index, "ST-1-abc");
}

// ticket_to_log_out refuses an IssueInstant with a blank in front, but read_logout_request hands
// the value on as it stands, so a caller that needs a real date has to parse it.
TEST(ReadLogoutRequest, LeavesTheIssueInstantUncheckedAndUntrimmed) {
  const auto request = read_logout_request(R"(<samlp:LogoutRequest )" + std::string{kNamespaces} +
                                           R"( IssueInstant=" soon ">)" + "</samlp:LogoutRequest>");
  ASSERT_TRUE(request.has_value()) << request.error();
  EXPECT_EQ(request->issue_instant, " soon ");
  // A missing SessionIndex is no error and leaves the field empty.
  EXPECT_EQ(request->session_index, "");
}

}  // namespace
}  // namespace greeter::cas

/*
 * Runs three date-time parsers against tables of sample texts. Each table test passes its rows to
 * check_rows along with a pointer to the parser under test, and a row holds when the parser yields
 * exactly the listed moment or, where none is listed, an error. Expected moments are written in
 * UTC through at(), so rows with an offset also check that the offset was applied. The tables
 * differ where the accepted forms differ: +0200 and a comma fraction fail in the first but pass in
 * the IssueInstant one. The last two tests pin the text of the error instead of a moment.
 */
#include "dates/date_time.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace greeter::dates {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Keeps whole seconds and the fraction apart, as DateTime takes them. Callers may pass 500ms or
// 955187us, because chrono converts coarser units to nanoseconds implicitly and without loss.
DateTime at(sys_seconds seconds, nanoseconds subsecond = 0ns) {
  return {seconds, subsecond};
}

// A row either names the moment it must parse to, or is expected to fail (nullopt).
struct Row {
  std::string_view meaning;
  // An owning string, because some rows join their text at run time, such as the region names of
  // 64 and 65 letters.
  std::string text;
  std::optional<DateTime> expected;
};

// Takes a plain function pointer, so a parser must have exactly this signature to share the loop.
// A row that should parse but does not ends the whole call, and the rows after it go unchecked;
// the other mismatches are recorded and the loop goes on.
void check_rows(const std::vector<Row>& rows, DateTimeResult (*parse)(std::string_view)) {
  for (const auto& row : rows) {
    // Adds the row's meaning to failures reported in this pass of the loop; without it they would
    // all point at the same few lines.
    SCOPED_TRACE(row.meaning);
    const auto result = parse(row.text);
    if (row.expected) {
      // Must stay an ASSERT: the next line dereferences the result, which is not allowed when it
      // holds an error. The parser's own message is printed to show why the text was refused.
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, *row.expected);
    } else {
      EXPECT_FALSE(result.has_value());
    }
  }
}

// This is 10:00 UTC on 14 December 2026. Rows with an offset write the same moment in local time,
// such as 12:30 at +02:30 or 05:00 at -05:00.
const sys_seconds kNoonUtc = sys_days{2026y / 12 / 14} + 10h;

// The offset is subtracted from the written time: 01:00 at +02:00 on 1 January 2027 is 23:00 UTC
// on 31 December 2026, so day, month and year must all be able to roll back. The year 9999 row
// would overflow a 64-bit count of nanoseconds since 1970, which ends in 2262. 1900 has no leap
// day, since it divides by 100 but not by 400. Second 60 is refused, so a leap second does not
// parse.
TEST(ParseRfc3339, AcceptsExactlyTheWrittenForm) {
  check_rows(
      {
          {"utc", "2026-12-14T10:00:00Z", at(kNoonUtc)},
          {"positive offset shifts back", "2026-12-14T12:30:00+02:30", at(kNoonUtc)},
          {"negative offset shifts forward", "2026-12-14T05:00:00-05:00", at(kNoonUtc)},
          {"fraction kept to nanoseconds", "2026-12-14T10:00:00.5Z", at(kNoonUtc, 500ms)},
          {"digits beyond nanoseconds ignored", "2026-12-14T10:00:00.1234567891Z",
           at(kNoonUtc, 123456789ns)},
          {"offset crosses into the previous year", "2027-01-01T01:00:00+02:00",
           at(sys_days{2026y / 12 / 31} + 23h)},
          {"leap day in a leap year", "2024-02-29T00:00:00Z", at(sys_days{2024y / 2 / 29})},
          {"far future year fits", "9999-12-31T23:59:59Z",
           at(sys_days{9999y / 12 / 31} + 23h + 59min + 59s)},
          {"lower-case t", "2026-12-14t10:00:00Z", std::nullopt},
          {"lower-case z", "2026-12-14T10:00:00z", std::nullopt},
          {"blank instead of T", "2026-12-14 10:00:00Z", std::nullopt},
          {"no zone", "2026-12-14T10:00:00", std::nullopt},
          {"offset without colon", "2026-12-14T10:00:00+0200", std::nullopt},
          {"leading blank", " 2026-12-14T10:00:00Z", std::nullopt},
          {"trailing blank", "2026-12-14T10:00:00Z ", std::nullopt},
          {"comma fraction", "2026-12-14T10:00:00,5Z", std::nullopt},
          {"dot without digits", "2026-12-14T10:00:00.Z", std::nullopt},
          {"month 13", "2026-13-14T10:00:00Z", std::nullopt},
          {"month 0", "2026-00-14T10:00:00Z", std::nullopt},
          {"day 0", "2026-12-00T10:00:00Z", std::nullopt},
          {"April 31", "2026-04-31T10:00:00Z", std::nullopt},
          {"February 29 in a common year", "2023-02-29T10:00:00Z", std::nullopt},
          {"February 29 in a century year", "1900-02-29T10:00:00Z", std::nullopt},
          {"hour 24", "2026-12-14T24:00:00Z", std::nullopt},
          {"minute 60", "2026-12-14T10:60:00Z", std::nullopt},
          {"second 60", "2026-12-14T10:00:60Z", std::nullopt},
          {"offset hour 24", "2026-12-14T10:00:00+24:00", std::nullopt},
          {"offset minute 60", "2026-12-14T10:00:00+01:60", std::nullopt},
          {"short year", "226-12-14T10:00:00Z", std::nullopt},
          {"one-digit month", "2026-1-14T10:00:00Z", std::nullopt},
          {"empty", "", std::nullopt},
      },
      parse_rfc3339);
}

// The bracketed name is optional, holds 1 to 64 characters and must end the text. It has no
// influence on the moment, which comes from the offset alone; that is why a region cannot stand in
// for a missing offset.
TEST(ParseCasAuthenticationDate, AcceptsOneTrailingRegionName) {
  // 13:43:07 at +08:00, less eight hours. The .597 of the row is passed to at() separately.
  const sys_seconds shanghai_sign_in = sys_days{2018y / 6 / 21} + 5h + 43min + 7s;
  check_rows(
      {
          {"plain date-time", "2026-12-14T10:00:00Z", at(kNoonUtc)},
          {"region after the offset", "2018-06-21T13:43:07.597+08:00[Asia/Shanghai]",
           at(shanghai_sign_in, 597ms)},
          {"region with digits and sign", "2026-12-14T10:00:00Z[Etc/GMT+0]", at(kNoonUtc)},
          {"region of 64 characters", "2026-12-14T10:00:00Z[" + std::string(64, 'a') + "]",
           at(kNoonUtc)},
          {"region of 65 characters", "2026-12-14T10:00:00Z[" + std::string(65, 'a') + "]",
           std::nullopt},
          {"empty region", "2026-12-14T10:00:00Z[]", std::nullopt},
          {"unclosed region", "2026-12-14T10:00:00Z[UTC", std::nullopt},
          {"text after the region", "2026-12-14T10:00:00Z[UTC]x", std::nullopt},
          {"two regions", "2026-12-14T10:00:00Z[UTC][UTC]", std::nullopt},
          {"blank inside the region", "2026-12-14T10:00:00Z[Asia Shanghai]", std::nullopt},
          {"blank before the region", "2026-12-14T10:00:00Z [UTC]", std::nullopt},
          {"region without a date-time", "[UTC]", std::nullopt},
          {"region in place of the offset", "2026-12-14T10:00:00[UTC]", std::nullopt},
      },
      parse_cas_authentication_date);
}

// Two grammars share one parser, and their zones are not interchangeable: the form with a weekday
// takes only a numeric zone without a colon, while the ISO form takes Z, +0100 or +01:00. The
// weekday must be a known three-letter name in any case, but it is not compared with the date, so
// Fri passes for a Monday. ISO fractions may follow a dot or a comma: 11:00:00,5+0100 becomes
// 10:00:00 UTC plus 500 ms.
TEST(ParseIssueInstant, AcceptsTheRfc1123AndIso8601Forms) {
  // 15:04:05 at -0700; a negative offset is added back, giving 22:04:05 UTC.
  const sys_seconds reference_utc = sys_days{2006y / 1 / 2} + 22h + 4min + 5s;
  check_rows(
      {
          {"rfc1123 numeric zone", "Mon, 02 Jan 2006 15:04:05 -0700", at(reference_utc)},
          {"rfc1123 lower-case names", "mon, 02 jan 2006 15:04:05 -0700", at(reference_utc)},
          {"rfc1123 upper-case names", "MON, 02 JAN 2006 15:04:05 -0700", at(reference_utc)},
          {"rfc1123 weekday not fitting the date", "Fri, 02 Jan 2006 15:04:05 -0700",
           at(reference_utc)},
          {"rfc1123 fraction", "Mon, 02 Jan 2006 15:04:05.25 -0700", at(reference_utc, 250ms)},
          {"iso utc", "2026-12-14T10:00:00Z", at(kNoonUtc)},
          {"iso fraction before Z", "2026-12-14T10:00:00.123Z", at(kNoonUtc, 123ms)},
          {"iso comma fraction and offset", "2026-12-14T11:00:00,5+0100", at(kNoonUtc, 500ms)},
          {"iso negative offset", "2026-12-14T08:30:00-0130", at(kNoonUtc)},
          {"iso offset with colon", "2026-12-14T12:00:00+02:00", at(kNoonUtc)},
          {"iso zero offset with colon", "2026-12-14T10:00:00+00:00", at(kNoonUtc)},
          {"iso negative offset with colon", "2026-12-14T08:30:00-01:30", at(kNoonUtc)},
          {"iso microseconds and offset with colon", "2026-12-14T10:00:00.955187+00:00",
           at(kNoonUtc, 955187us)},
          {"iso comma fraction and offset with colon", "2026-12-14T11:00:00,5+01:00",
           at(kNoonUtc, 500ms)},
          {"rfc1123 unknown weekday", "Mox, 02 Jan 2006 15:04:05 -0700", std::nullopt},
          {"rfc1123 full weekday", "Monday, 02 Jan 2006 15:04:05 -0700", std::nullopt},
          {"rfc1123 one-digit day", "Mon, 2 Jan 2006 15:04:05 -0700", std::nullopt},
          {"rfc1123 GMT zone", "Mon, 02 Jan 2006 15:04:05 GMT", std::nullopt},
          {"rfc1123 Z zone", "Mon, 02 Jan 2006 15:04:05 Z", std::nullopt},
          {"rfc1123 zone with colon", "Mon, 02 Jan 2006 15:04:05 -07:00", std::nullopt},
          {"rfc1123 month 13 by name", "Mon, 02 Xyz 2006 15:04:05 -0700", std::nullopt},
          {"rfc1123 day 32", "Mon, 32 Jan 2006 15:04:05 -0700", std::nullopt},
          {"iso offset colon without minutes", "2026-12-14T10:00:00+02:", std::nullopt},
          {"iso offset hours only", "2026-12-14T10:00:00+02", std::nullopt},
          {"iso offset with two colons", "2026-12-14T10:00:00+02::00", std::nullopt},
          {"iso offset one-digit minutes", "2026-12-14T10:00:00+02:0", std::nullopt},
          {"iso offset with colon and hour 24", "2026-12-14T10:00:00+24:00", std::nullopt},
          {"iso offset with colon and minute 60", "2026-12-14T10:00:00+01:60", std::nullopt},
          {"iso offset with colon then Z", "2026-12-14T10:00:00+00:00Z", std::nullopt},
          {"iso blank before the offset", "2026-12-14T10:00:00 +00:00", std::nullopt},
          {"iso month 13", "2026-13-14T10:00:00Z", std::nullopt},
          {"iso no zone", "2026-12-14T10:00:00", std::nullopt},
          {"iso dot without digits", "2026-12-14T10:00:00.Z", std::nullopt},
          {"iso lower-case z", "2026-12-14T10:00:00z", std::nullopt},
          {"iso second 60", "2026-12-14T10:00:60Z", std::nullopt},
          {"leading blank", " 2026-12-14T10:00:00Z", std::nullopt},
          {"trailing blank", "2026-12-14T10:00:00Z ", std::nullopt},
          {"empty", "", std::nullopt},
      },
      parse_issue_instant);
}

TEST(ParseIssueInstant, ErrorNamesTheRejectedValue) {
  const auto result = parse_issue_instant("2026-12-14T10:00:00");
  ASSERT_FALSE(result.has_value());
  // Compares the whole message, so any change of wording fails here. A short, harmless value is
  // quoted unchanged.
  EXPECT_EQ(result.error(), R"(parsing time "2026-12-14T10:00:00": not a valid IssueInstant)");
}

TEST(ParseIssueInstant, ErrorEscapesAndShortensHostileValues) {
  // A quote and a line feed come first, so that both fall within the part of the value that is
  // kept; the thousand letters after them force the shortening.
  const std::string hostile = "\"\n" + std::string(1000, 'x');
  const auto result = parse_issue_instant(hostile);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().find('\n'), std::string::npos);
  // The input alone has 1002 characters, so a message below 200 proves that the value was cut.
  EXPECT_LT(result.error().size(), 200u);
  // In the raw string, \x0a is four visible characters: the line feed must appear as its hex
  // escape and the quote behind a backslash. The letters that follow show that the value goes on
  // after the escapes.
  EXPECT_NE(result.error().find(R"("\"\x0axxx)"), std::string::npos);
}

}  // namespace
}  // namespace greeter::dates

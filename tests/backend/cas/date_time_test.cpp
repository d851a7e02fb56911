/*
 * Runs three date parsers over tables of sample texts and checks which moment each text yields, or
 * that it is refused. The tables are made of DateCase rows, and each parameterized suite hands its
 * rows to expect_parsed together with the parser it covers. Expected moments are in UTC, built by
 * at() from whole seconds and a fraction, so the tables test offset arithmetic too. Two plain
 * tests at the end pin the error text of parse_issue_instant.
 */
#include "backend/cas/date_time.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace greeter::cas {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The fraction is passed apart from the whole seconds, so a row can expect 10:00:00.5 as
// at(kNoonUtc, 500ms).
DateTime at(sys_seconds seconds, nanoseconds subsecond = 0ns) {
  return {seconds, subsecond};
}

// A row either names the moment it must parse to, or is expected to fail (nullopt).
struct DateCase {
  // Becomes part of the GoogleTest test name through kRowName, so it must be unique within its
  // table and hold only letters, digits and underscores.
  std::string name;
  std::string text;
  std::optional<DateTime> expected;
};

void PrintTo(const DateCase& row, std::ostream* out) {
  *out << row.name;
}

// Refused rows compare no message here; the ParseIssueInstant tests do that for one parser.
void expect_parsed(const DateCase& row, DateTimeResult (*parse)(std::string_view)) {
  const auto result = parse(row.text);
  if (row.expected) {
    // The assertion returns from this function on failure, which keeps the next line from reading
    // a value that is not there.
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, *row.expected);
  } else {
    EXPECT_FALSE(result.has_value());
  }
}

const auto kRowName = [](const auto& row) { return row.param.name; };

// 10:00 UTC. Rows reach it from other zones by subtracting the signed offset: 12:30 at +02:30 and
// 05:00 at -05:00 both give 10:00.
const sys_seconds kNoonUtc = sys_days{2026y / 12 / 14} + 10h;
// 13:43:07 at +08:00, less eight hours; the row adds its 597ms separately.
const sys_seconds kShanghaiSignIn = sys_days{2018y / 6 / 21} + 5h + 43min + 7s;
const sys_seconds kReferenceUtc = sys_days{2006y / 1 / 2} + 22h + 4min + 5s;

// Holds no state. A fixture class per parser gives each table its own suite, so row names such as
// Empty can appear in more than one table.
class Rfc3339Test : public ::testing::TestWithParam<DateCase> {};

TEST_P(Rfc3339Test, AcceptsExactlyTheWrittenForm) {
  expect_parsed(GetParam(), parse_rfc3339);
}

INSTANTIATE_TEST_SUITE_P(
    Dates, Rfc3339Test,
    ::testing::Values(
        DateCase{"Utc", "2026-12-14T10:00:00Z", at(kNoonUtc)},
        DateCase{"PositiveOffsetShiftsBack", "2026-12-14T12:30:00+02:30", at(kNoonUtc)},
        DateCase{"NegativeOffsetShiftsForward", "2026-12-14T05:00:00-05:00", at(kNoonUtc)},
        DateCase{"FractionKeptToNanoseconds", "2026-12-14T10:00:00.5Z", at(kNoonUtc, 500ms)},
        DateCase{"DigitsBeyondNanosecondsIgnored", "2026-12-14T10:00:00.1234567891Z",
                 at(kNoonUtc, 123456789ns)},
        DateCase{"OffsetCrossesIntoThePreviousYear", "2027-01-01T01:00:00+02:00",
                 at(sys_days{2026y / 12 / 31} + 23h)},
        DateCase{"LeapDayInALeapYear", "2024-02-29T00:00:00Z", at(sys_days{2024y / 2 / 29})},
        DateCase{"FarFutureYearFits", "9999-12-31T23:59:59Z",
                 at(sys_days{9999y / 12 / 31} + 23h + 59min + 59s)},
        DateCase{"LowerCaseT", "2026-12-14t10:00:00Z", std::nullopt},
        DateCase{"LowerCaseZ", "2026-12-14T10:00:00z", std::nullopt},
        DateCase{"BlankInsteadOfT", "2026-12-14 10:00:00Z", std::nullopt},
        DateCase{"NoZone", "2026-12-14T10:00:00", std::nullopt},
        DateCase{"OffsetWithoutColon", "2026-12-14T10:00:00+0200", std::nullopt},
        DateCase{"LeadingBlank", " 2026-12-14T10:00:00Z", std::nullopt},
        DateCase{"TrailingBlank", "2026-12-14T10:00:00Z ", std::nullopt},
        DateCase{"CommaFraction", "2026-12-14T10:00:00,5Z", std::nullopt},
        DateCase{"DotWithoutDigits", "2026-12-14T10:00:00.Z", std::nullopt},
        DateCase{"Month13", "2026-13-14T10:00:00Z", std::nullopt},
        DateCase{"Month0", "2026-00-14T10:00:00Z", std::nullopt},
        DateCase{"Day0", "2026-12-00T10:00:00Z", std::nullopt},
        DateCase{"April31", "2026-04-31T10:00:00Z", std::nullopt},
        DateCase{"February29InACommonYear", "2023-02-29T10:00:00Z", std::nullopt},
        DateCase{"February29InACenturyYear", "1900-02-29T10:00:00Z", std::nullopt},
        DateCase{"Hour24", "2026-12-14T24:00:00Z", std::nullopt},
        DateCase{"Minute60", "2026-12-14T10:60:00Z", std::nullopt},
        DateCase{"Second60", "2026-12-14T10:00:60Z", std::nullopt},
        DateCase{"OffsetHour24", "2026-12-14T10:00:00+24:00", std::nullopt},
        DateCase{"OffsetMinute60", "2026-12-14T10:00:00+01:60", std::nullopt},
        DateCase{"ShortYear", "226-12-14T10:00:00Z", std::nullopt},
        DateCase{"OneDigitMonth", "2026-1-14T10:00:00Z", std::nullopt},
        DateCase{"Empty", "", std::nullopt}),
    kRowName);

class CasAuthenticationDateTest : public ::testing::TestWithParam<DateCase> {};

TEST_P(CasAuthenticationDateTest, AcceptsOneTrailingRegionName) {
  expect_parsed(GetParam(), parse_cas_authentication_date);
}

// The region is checked for shape only and does not affect the moment: the letter a repeated 64
// times is no real zone, yet that row passes, while 65 characters are too many. It cannot stand in
// for the offset either, so [UTC] straight after the seconds is refused.
INSTANTIATE_TEST_SUITE_P(
    Dates, CasAuthenticationDateTest,
    ::testing::Values(
        DateCase{"PlainDateTime", "2026-12-14T10:00:00Z", at(kNoonUtc)},
        DateCase{"RegionAfterTheOffset", "2018-06-21T13:43:07.597+08:00[Asia/Shanghai]",
                 at(kShanghaiSignIn, 597ms)},
        DateCase{"RegionWithDigitsAndSign", "2026-12-14T10:00:00Z[Etc/GMT+0]", at(kNoonUtc)},
        DateCase{"RegionOf64Characters", "2026-12-14T10:00:00Z[" + std::string(64, 'a') + "]",
                 at(kNoonUtc)},
        DateCase{"RegionOf65Characters", "2026-12-14T10:00:00Z[" + std::string(65, 'a') + "]",
                 std::nullopt},
        DateCase{"EmptyRegion", "2026-12-14T10:00:00Z[]", std::nullopt},
        DateCase{"UnclosedRegion", "2026-12-14T10:00:00Z[UTC", std::nullopt},
        DateCase{"TextAfterTheRegion", "2026-12-14T10:00:00Z[UTC]x", std::nullopt},
        DateCase{"TwoRegions", "2026-12-14T10:00:00Z[UTC][UTC]", std::nullopt},
        DateCase{"BlankInsideTheRegion", "2026-12-14T10:00:00Z[Asia Shanghai]", std::nullopt},
        DateCase{"BlankBeforeTheRegion", "2026-12-14T10:00:00Z [UTC]", std::nullopt},
        DateCase{"RegionWithoutADateTime", "[UTC]", std::nullopt},
        DateCase{"RegionInPlaceOfTheOffset", "2026-12-14T10:00:00[UTC]", std::nullopt}),
    kRowName);

class IssueInstantTest : public ::testing::TestWithParam<DateCase> {};

TEST_P(IssueInstantTest, AcceptsTheRfc1123AndIso8601Forms) {
  expect_parsed(GetParam(), parse_issue_instant);
}

// Unlike parse_rfc3339, this parser takes ISO offsets with or without a colon and a comma before
// the fraction, so 11:00:00,5+0100 gives 10:00:00.5 UTC. The RFC 1123 form wants a numeric zone
// without a colon, and GMT is refused. Its weekday must be a known three-letter name but is not
// compared with the date: 2 January 2006 was a Monday, and Fri is accepted.
INSTANTIATE_TEST_SUITE_P(
    Dates, IssueInstantTest,
    ::testing::Values(
        DateCase{"Rfc1123NumericZone", "Mon, 02 Jan 2006 15:04:05 -0700", at(kReferenceUtc)},
        DateCase{"Rfc1123LowerCaseNames", "mon, 02 jan 2006 15:04:05 -0700", at(kReferenceUtc)},
        DateCase{"Rfc1123UpperCaseNames", "MON, 02 JAN 2006 15:04:05 -0700", at(kReferenceUtc)},
        DateCase{"Rfc1123WeekdayNotFittingTheDate", "Fri, 02 Jan 2006 15:04:05 -0700",
                 at(kReferenceUtc)},
        DateCase{"Rfc1123Fraction", "Mon, 02 Jan 2006 15:04:05.25 -0700", at(kReferenceUtc, 250ms)},
        DateCase{"IsoUtc", "2026-12-14T10:00:00Z", at(kNoonUtc)},
        DateCase{"IsoFractionBeforeZ", "2026-12-14T10:00:00.123Z", at(kNoonUtc, 123ms)},
        DateCase{"IsoCommaFractionAndOffset", "2026-12-14T11:00:00,5+0100", at(kNoonUtc, 500ms)},
        DateCase{"IsoNegativeOffset", "2026-12-14T08:30:00-0130", at(kNoonUtc)},
        DateCase{"IsoOffsetWithColon", "2026-12-14T12:00:00+02:00", at(kNoonUtc)},
        DateCase{"IsoZeroOffsetWithColon", "2026-12-14T10:00:00+00:00", at(kNoonUtc)},
        DateCase{"IsoNegativeOffsetWithColon", "2026-12-14T08:30:00-01:30", at(kNoonUtc)},
        DateCase{"IsoMicrosecondsAndOffsetWithColon", "2026-12-14T10:00:00.955187+00:00",
                 at(kNoonUtc, 955187us)},
        DateCase{"IsoCommaFractionAndOffsetWithColon", "2026-12-14T11:00:00,5+01:00",
                 at(kNoonUtc, 500ms)},
        DateCase{"Rfc1123UnknownWeekday", "Mox, 02 Jan 2006 15:04:05 -0700", std::nullopt},
        DateCase{"Rfc1123FullWeekday", "Monday, 02 Jan 2006 15:04:05 -0700", std::nullopt},
        DateCase{"Rfc1123OneDigitDay", "Mon, 2 Jan 2006 15:04:05 -0700", std::nullopt},
        DateCase{"Rfc1123GMTZone", "Mon, 02 Jan 2006 15:04:05 GMT", std::nullopt},
        DateCase{"Rfc1123ZZone", "Mon, 02 Jan 2006 15:04:05 Z", std::nullopt},
        DateCase{"Rfc1123ZoneWithColon", "Mon, 02 Jan 2006 15:04:05 -07:00", std::nullopt},
        DateCase{"Rfc1123Month13ByName", "Mon, 02 Xyz 2006 15:04:05 -0700", std::nullopt},
        DateCase{"Rfc1123Day32", "Mon, 32 Jan 2006 15:04:05 -0700", std::nullopt},
        DateCase{"IsoOffsetColonWithoutMinutes", "2026-12-14T10:00:00+02:", std::nullopt},
        DateCase{"IsoOffsetHoursOnly", "2026-12-14T10:00:00+02", std::nullopt},
        DateCase{"IsoOffsetWithTwoColons", "2026-12-14T10:00:00+02::00", std::nullopt},
        DateCase{"IsoOffsetOneDigitMinutes", "2026-12-14T10:00:00+02:0", std::nullopt},
        DateCase{"IsoOffsetWithColonAndHour24", "2026-12-14T10:00:00+24:00", std::nullopt},
        DateCase{"IsoOffsetWithColonAndMinute60", "2026-12-14T10:00:00+01:60", std::nullopt},
        DateCase{"IsoOffsetWithColonThenZ", "2026-12-14T10:00:00+00:00Z", std::nullopt},
        DateCase{"IsoBlankBeforeTheOffset", "2026-12-14T10:00:00 +00:00", std::nullopt},
        DateCase{"IsoMonth13", "2026-13-14T10:00:00Z", std::nullopt},
        DateCase{"IsoNoZone", "2026-12-14T10:00:00", std::nullopt},
        DateCase{"IsoDotWithoutDigits", "2026-12-14T10:00:00.Z", std::nullopt},
        DateCase{"IsoLowerCaseZ", "2026-12-14T10:00:00z", std::nullopt},
        DateCase{"IsoSecond60", "2026-12-14T10:00:60Z", std::nullopt},
        DateCase{"LeadingBlank", " 2026-12-14T10:00:00Z", std::nullopt},
        DateCase{"TrailingBlank", "2026-12-14T10:00:00Z ", std::nullopt},
        DateCase{"Empty", "", std::nullopt}),
    kRowName);

// The logout request tests look for the same wording, so a change to the message has to be made in
// both places.
TEST(ParseIssueInstant, ErrorNamesTheRejectedValue) {
  const auto result = parse_issue_instant("2026-12-14T10:00:00");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), R"(parsing time "2026-12-14T10:00:00": not a valid IssueInstant)");
}

// The input is 1002 characters: a quote, a line break and 1000 letters. The message quotes it, so
// it must escape the first two and cut the rest short.
TEST(ParseIssueInstant, ErrorEscapesAndShortensHostileValues) {
  const std::string hostile = "\"\n" + std::string(1000, 'x');
  const auto result = parse_issue_instant(hostile);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().find('\n'), std::string::npos);
  EXPECT_LT(result.error().size(), 200u);
  // The raw literal stands for the opening quote, the escaped quote, the line break written as
  // \x0a and the first letters. In an ordinary literal the backslashes would be read as escapes.
  EXPECT_NE(result.error().find(R"("\"\x0axxx)"), std::string::npos);
}

}  // namespace
}  // namespace greeter::cas

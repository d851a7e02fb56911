/*
 * Checks the parsing of a raw query into decoded key and value pairs, their encoding back in key
 * order, and the lookup of a key's first value. Parsing and encoding are tested apart first and
 * then chained, as a query is when some parameters are stripped from a URL. The encoder sorts by
 * one of two ways depending on the number of pairs, so a separate test compares both with a
 * reference sort.
 */
#include "url/query.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>

namespace greeter::url {
namespace {

// Wraps the appending encoder for tests that start from an empty buffer; by default no key is left
// out.
std::string encoded(const Query& query, std::initializer_list<std::string_view> left_out = {}) {
  std::string out;
  append_encoded_query(out, query, left_out);
  return out;
}

struct ParseCase {
  std::string name;
  std::string raw;
  Query expected;
};

void PrintTo(const ParseCase& row, std::ostream* out) {
  *out << row.name;
}

class ParseQueryTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseQueryTest, SplitsDecodesAndDropsUntrustedPairs) {
  EXPECT_EQ(parse_query(GetParam().raw), GetParam().expected);
}

// A semicolon is not a separator: the pair holding it is dropped whole, key or value, and its
// neighbours stay. A malformed escape drops its pair in the same way. An empty pair between two
// "&" is skipped, but "=v" is kept, with an empty key.
INSTANTIATE_TEST_SUITE_P(
    Queries, ParseQueryTest,
    ::testing::Values(ParseCase{"EmptyQuery", "", {}},
                      ParseCase{"OrderKeptPlusDecoded", "b=2&a=x+y", {{"b", "2"}, {"a", "x y"}}},
                      ParseCase{"KeyWithoutEqualsHasEmptyValue", "k", {{"k", ""}}},
                      ParseCase{"EmptyKeyKept", "=v", {{"", "v"}}},
                      ParseCase{"ValueSplitAtFirstEqualsOnly", "a=b=c", {{"a", "b=c"}}},
                      ParseCase{"EmptyPairsSkipped", "&&a=1&", {{"a", "1"}}},
                      ParseCase{"PairWithSemicolonSkipped", "ticket=ST-1;x&a=1", {{"a", "1"}}},
                      ParseCase{"SemicolonInKeySkipped", "a;b=1", {}},
                      ParseCase{"MalformedKeyEscapeSkipped", "%zz=1&a=1", {{"a", "1"}}},
                      ParseCase{"MalformedValueEscapeSkipped", "a=%4&b=2", {{"b", "2"}}},
                      ParseCase{"RepeatedKeyKeepsAllValues", "a=1&a=2", {{"a", "1"}, {"a", "2"}}},
                      ParseCase{"EscapesDecoded", "k%20ey=%C3%A9", {{"k ey", "\xC3\xA9"}}}),
    [](const auto& row) { return row.param.name; });

struct EncodeCase {
  std::string name;
  Query query;
  std::string expected;
};

void PrintTo(const EncodeCase& row, std::ostream* out) {
  *out << row.name;
}

class EncodeQueryTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeQueryTest, SortsKeysStablyAndFormEncodes) {
  std::string out = "kept:";
  append_encoded_query(out, GetParam().query);
  EXPECT_EQ(out, "kept:" + GetParam().expected);
}

// Keys are compared decoded, by byte value. The key C3 A9 therefore sorts after "z", although its
// escaped form starts with "%", which would sort before it. Pairs with equal keys keep their
// order, so a=z stays ahead of a=y.
INSTANTIATE_TEST_SUITE_P(
    Queries, EncodeQueryTest,
    ::testing::Values(
        EncodeCase{"NoPairs", {}, ""},
        EncodeCase{"KeysSorted", {{"b", "2"}, {"a", "1"}}, "a=1&b=2"},
        EncodeCase{"ValuesOfOneKeyKeepOrder", {{"b", "2"}, {"a", "z"}, {"a", "y"}}, "a=z&a=y&b=2"},
        EncodeCase{"EmptyValueWrittenWithEquals", {{"k", ""}}, "k="},
        EncodeCase{"ByteOrderPutsUpperBeforeLowerCase", {{"a", "1"}, {"B", "2"}}, "B=2&a=1"},
        EncodeCase{"HighBytesSortAfterAscii", {{"\xC3\xA9", "1"}, {"z", "2"}}, "z=2&%C3%A9=1"},
        EncodeCase{"BlankAndReservedEscaped", {{"a b", "x&y=z"}}, "a+b=x%26y%3Dz"}),
    [](const auto& row) { return row.param.name; });

class EncodeManyPairsTest : public ::testing::TestWithParam<std::size_t> {};

// Few pairs are sorted in place and many by the library: the same stable order either way.
TEST_P(EncodeManyPairsTest, SortsAsManyPairsAsItIsGiven) {
  const std::size_t pairs = GetParam();
  Query query;
  // The keys cycle through a, c, e, b, d, so from 20 pairs on they are unsorted and repeated. Each
  // value is the pair's index, which makes any swap of equal keys visible in the output.
  for (std::size_t i = 0; i < pairs; ++i)
    query.push_back({std::string(1, static_cast<char>('a' + (i * 7) % 5)), std::to_string(i)});
  Query sorted = query;
  // The reference must be a stable sort, as std::sort may reorder equal keys and the expected text
  // would then be arbitrary.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& left, const auto& right) { return left.key < right.key; });
  std::string expected;
  // Joined without escaping, which is correct because these keys and values are just letters and
  // digits. Two pairs give "a=0&c=1".
  for (const auto& [key, value] : sorted)
    expected += (expected.empty() ? "" : "&") + key + "=" + value;
  EXPECT_EQ(encoded(query), expected);
}

// 32 is the most sorted in place.
INSTANTIATE_TEST_SUITE_P(Counts, EncodeManyPairsTest, ::testing::Values(2, 20, 32, 33, 70),
                         [](const auto& row) { return std::to_string(row.param) + "Pairs"; });

struct RoundTripCase {
  std::string name;
  std::string raw;
  std::string expected;
};

void PrintTo(const RoundTripCase& row, std::ostream* out) {
  *out << row.name;
}

class QueryRoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

// As the service URL is rebuilt: the CAS parameters left out, the rest encoded again.
TEST_P(QueryRoundTripTest, LeavingOutTheCasParametersNormalisesTheQuery) {
  // A name in the list removes each pair with that key, whatever its value, even an empty one.
  EXPECT_EQ(encoded(parse_query(GetParam().raw), {"gateway", "renew", "service", "ticket"}),
            GetParam().expected);
}

// The result is equivalent to the input but not byte for byte the same: "%41" comes back as "A",
// and "y" moves behind "x". In the row with the semicolon, the ticket is already gone after
// parsing, before the list is applied.
INSTANTIATE_TEST_SUITE_P(
    Queries, QueryRoundTripTest,
    ::testing::Values(
        RoundTripCase{"KeysSortedAndValuesReencoded", "y=~&x=1+2&ticket=T", "x=1+2&y=~"},
        RoundTripCase{"TicketLeftOut", "b=2&a=x+y&ticket=ST-1-abc", "a=x+y&b=2"},
        RoundTripCase{"UntrustedTicketPairDroppedEscapeDecoded", "ticket=ST-1;x&a=%41", "a=A"},
        RoundTripCase{"EveryValueOfATicketLeftOut", "ticket=1&ticket=2", ""},
        RoundTripCase{"EveryCasParameterLeftOut",
                      "gateway=1&a=1&renew=&service=s&ticket=t&a=2&service=u", "a=1&a=2"}),
    [](const auto& row) { return row.param.name; });

// The value returned is the decoded one, so "ST+1" reads as "ST 1". A key present with an empty
// value gives "", and an absent key gives nullopt; callers can tell them apart. A pair dropped in
// parsing counts as absent.
TEST(FirstValue, ReturnsTheFirstOfRepeatedValues) {
  const Query query = parse_query("ticket=ST+1&ticket=ST-2&empty=");
  EXPECT_EQ(first_value(query, "ticket"), "ST 1");
  EXPECT_EQ(first_value(query, "empty"), "");
  EXPECT_EQ(first_value(query, "missing"), std::nullopt);
  EXPECT_EQ(first_value(parse_query("ticket=ST-1;x"), "ticket"), std::nullopt);
}

}  // namespace
}  // namespace greeter::url

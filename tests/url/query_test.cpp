/*
 * Tests a query as an ordered list of decoded key and value pairs: parsing it, writing it back
 * sorted by key, removing keys and looking one up. Parsing drops pairs it can't accept and keeps
 * the rest, so later steps see only the remaining pairs. Writing sorts stably, which keeps
 * repeated values of one key in their order.
 */
#include "url/query.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>

namespace greeter::url {
namespace {

struct ParseRow {
  const char* meaning;
  std::string raw;
  Query expected;
};

// The text is split at '&' first, then each pair at its first '=', and only then decoded, so an
// escaped separator could not split anything. A semicolon does not separate: in
// "ticket=ST-1;x&a=1" the whole ticket pair is dropped and only a=1 remains.
TEST(ParseQuery, SplitsDecodesAndDropsUntrustedPairs) {
  const ParseRow rows[] = {
      {"empty query", "", {}},
      {"order kept, plus decoded", "b=2&a=x+y", {{"b", "2"}, {"a", "x y"}}},
      {"key without equals has empty value", "k", {{"k", ""}}},
      {"empty key kept", "=v", {{"", "v"}}},
      {"value split at first equals only", "a=b=c", {{"a", "b=c"}}},
      {"empty pairs skipped", "&&a=1&", {{"a", "1"}}},
      {"pair with semicolon skipped", "ticket=ST-1;x&a=1", {{"a", "1"}}},
      {"semicolon in key skipped", "a;b=1", {}},
      {"malformed key escape skipped", "%zz=1&a=1", {{"a", "1"}}},
      {"malformed value escape skipped", "a=%4&b=2", {{"b", "2"}}},
      {"repeated key keeps all values", "a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"escapes decoded", "k%20ey=%C3%A9", {{"k ey", "\xC3\xA9"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.meaning);
    EXPECT_EQ(parse_query(row.raw), row.expected);
  }
}

struct EncodeRow {
  const char* meaning;
  Query query;
  std::string expected;
};

// Keys are compared as unsigned bytes in their decoded form: "\xC3\xA9" comes after "z", although
// its escaped text starts with '%', which sorts before letters.
TEST(EncodeQuery, SortsKeysStablyAndFormEncodes) {
  const EncodeRow rows[] = {
      {"no pairs", {}, ""},
      {"keys sorted", {{"b", "2"}, {"a", "1"}}, "a=1&b=2"},
      {"values of one key keep order", {{"b", "2"}, {"a", "z"}, {"a", "y"}}, "a=z&a=y&b=2"},
      {"empty value written with equals", {{"k", ""}}, "k="},
      {"byte order puts upper before lower case", {{"a", "1"}, {"B", "2"}}, "B=2&a=1"},
      {"high bytes sort after ASCII", {{"\xC3\xA9", "1"}, {"z", "2"}}, "z=2&%C3%A9=1"},
      {"blank and reserved escaped", {{"a b", "x&y=z"}}, "a+b=x%26y%3Dz"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.meaning);
    EXPECT_EQ(encode_query(row.query), row.expected);
  }
}

// Few pairs are sorted in place and many by the library: the same stable order either way.
TEST(EncodeQuery, SortsAsManyPairsAsItIsGiven) {
  // The counts lie on both sides of 32 and include 32 and 33, so both ways of sorting are reached.
  for (const std::size_t pairs : {2u, 20u, 32u, 33u, 70u}) {
    SCOPED_TRACE(pairs);
    Query query;
    // The keys run a, c, e, b, d and then start over, since (i * 7) % 5 gives 0, 2, 4, 1, 3. From
    // 20 pairs on each key repeats, and as the value is the index, equal keys in the wrong order
    // show up.
    for (std::size_t i = 0; i < pairs; ++i)
      query.push_back({std::string(1, static_cast<char>('a' + (i * 7) % 5)), std::to_string(i)});
    Query sorted = query;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& left, const auto& right) { return left.key < right.key; });
    // Keys and values are plain letters and digits, so the expected text can be joined without
    // escaping.
    std::string expected;
    for (const auto& [key, value] : sorted)
      expected += (expected.empty() ? "" : "&") + key + "=" + value;
    EXPECT_EQ(encode_query(query), expected);
  }
}

// In "ticket=ST-1;x&a=%41" the parser has already dropped the ticket, and "%41" is decoded and
// written back as "A".
TEST(QueryRoundTrip, RemovingTicketAndReencodingNormalisesTheQuery) {
  const struct {
    const char* raw;
    const char* expected;
  } rows[] = {
      {"y=~&x=1+2&ticket=T", "x=1+2&y=~"},
      {"b=2&a=x+y&ticket=ST-1-abc", "a=x+y&b=2"},
      {"ticket=ST-1;x&a=%41", "a=A"},
      {"ticket=1&ticket=2", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.raw);
    Query query = parse_query(row.raw);
    // Leaving a key out while writing must give the same text as removing it first. This check
    // runs before remove_keys(), while the ticket is still in the query.
    EXPECT_EQ(encode_query(query, {"ticket"}), row.expected);
    remove_keys(query, {"ticket"});
    EXPECT_EQ(encode_query(query), row.expected);
  }
}

// Both service pairs go, and so does renew with its empty value; the two values of a keep their
// order.
TEST(RemoveKeys, RemovesEveryValueOfEachNamedKey) {
  Query query = parse_query("gateway=1&a=1&renew=&service=s&ticket=t&a=2&service=u");
  remove_keys(query, {"gateway", "renew", "service", "ticket"});
  EXPECT_EQ(query, (Query{{"a", "1"}, {"a", "2"}}));
}

// Values come back decoded, so "ST+1" reads "ST 1". A key with an empty value gives an empty
// string, which differs from no value for a missing key, and a ticket dropped by the parser counts
// as missing.
TEST(FirstValue, ReturnsTheFirstOfRepeatedValues) {
  const Query query = parse_query("ticket=ST+1&ticket=ST-2&empty=");
  EXPECT_EQ(first_value(query, "ticket"), "ST 1");
  EXPECT_EQ(first_value(query, "empty"), "");
  EXPECT_EQ(first_value(query, "missing"), std::nullopt);
  EXPECT_EQ(first_value(parse_query("ticket=ST-1;x"), "ticket"), std::nullopt);
}

}  // namespace
}  // namespace greeter::url

/*
 * Turns a raw form query into decoded pairs and writes such pairs back in a sorted, re-escaped
 * form. Parsing splits on the raw separators first and decodes each piece afterwards, so an
 * escaped "&" or "=" stays part of its key or value. Writing leaves the pairs where they are and
 * sorts pointers to them, so the query must stay unchanged until the output is done.
 */
#include "url/query.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "url/percent_encoding.hpp"

namespace greeter::url {
namespace {

std::optional<QueryParameter> parse_pair(std::string_view pair) {
  // Only the first "=" splits: "a=b=c" gives key "a" and value "b=c". Without one, equals is npos
  // and the whole pair becomes the key.
  const auto equals = pair.find('=');
  const std::string_view raw_key = pair.substr(0, equals);
  const std::string_view raw_value =
      equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1);
  auto key = unescape_query_component(raw_key);
  auto value = unescape_query_component(raw_value);
  if (!key || !value) return std::nullopt;
  return QueryParameter{std::move(*key), std::move(*value)};
}

bool has_key_among(const QueryParameter& parameter, std::initializer_list<std::string_view> keys) {
  return std::find(keys.begin(), keys.end(), parameter.key) != keys.end();
}

}  // namespace

Query parse_query(std::string_view raw) {
  Query query;
  parse_query_into(query, raw);
  return query;
}

void parse_query_into(Query& query, std::string_view raw) {
  query.clear();
  while (!raw.empty()) {
    const auto ampersand = raw.find('&');
    const std::string_view pair = raw.substr(0, ampersand);
    raw = ampersand == std::string_view::npos ? std::string_view{} : raw.substr(ampersand + 1);
    // A ";" separator is ambiguous between parsers, so such pairs are not trusted at all.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    if (auto parameter = parse_pair(pair)) query.push_back(std::move(*parameter));
  }
}

void append_encoded_query(std::string& out, const Query& query,
                          std::initializer_list<std::string_view> left_out) {
  // The order is sorted through pointers, kept on the stack for the queries pages carry.
  constexpr std::size_t kSortedOnStack = 32;
  std::array<const QueryParameter*, kSortedOnStack> on_stack;
  std::vector<const QueryParameter*> elsewhere;
  std::span<const QueryParameter*> sorted(on_stack);
  if (query.size() > kSortedOnStack) {
    // Sized by the unfiltered count, so the loop below has a slot for each pair even if none is
    // left out.
    elsewhere.resize(query.size());
    sorted = elsewhere;
  }
  std::size_t kept = 0;
  for (const auto& parameter : query) {
    if (!has_key_among(parameter, left_out)) sorted[kept++] = &parameter;
  }
  // Drops the slots that were not filled; those of on_stack hold indeterminate pointers and must
  // not be read.
  sorted = sorted.first(kept);
  // std::string compares as unsigned bytes; a stable order keeps each key's values in received
  // order. Few pairs are sorted in place (std::stable_sort would take a buffer for them).
  const auto key_before = [](const QueryParameter* left, const QueryParameter* right) {
    return left->key < right->key;
  };
  // Tests the filtered count: 40 pairs with 10 left out sit in the vector, yet take the insertion
  // sort.
  if (sorted.size() > kSortedOnStack) {
    std::stable_sort(sorted.begin(), sorted.end(), key_before);
  } else {
    for (std::size_t i = 1; i < sorted.size(); ++i) {
      const QueryParameter* moving = sorted[i];
      std::size_t j = i;
      // The strict comparison stops at an equal key, which keeps the sort stable: b=1, a=2, b=0
      // comes out as a=2, b=1, b=0.
      for (; j > 0 && key_before(moving, sorted[j - 1]); --j) sorted[j] = sorted[j - 1];
      sorted[j] = moving;
    }
  }
  bool first = true;
  for (const auto* parameter : sorted) {
    // Separators go only between written pairs; with nothing kept, out is left untouched.
    if (!first) out += '&';
    first = false;
    append_query_escaped(out, parameter->key);
    out += '=';
    append_query_escaped(out, parameter->value);
  }
}

std::optional<std::string> first_value(const Query& query, std::string_view key) {
  const auto found = std::find_if(query.begin(), query.end(),
                                  [key](const QueryParameter& p) { return p.key == key; });
  // A missing key gives nullopt, whereas a key without a value gives an empty string.
  if (found == query.end()) return std::nullopt;
  return found->value;
}

}  // namespace greeter::url

#include "url/query.hpp"

#include <algorithm>

#include "url/percent_encoding.hpp"

namespace greeter::url {
namespace {

std::optional<QueryParameter> parse_pair(std::string_view pair) {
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
  while (!raw.empty()) {
    const auto ampersand = raw.find('&');
    const std::string_view pair = raw.substr(0, ampersand);
    raw = ampersand == std::string_view::npos ? std::string_view{} : raw.substr(ampersand + 1);
    // A ";" separator is ambiguous between parsers, so such pairs are not trusted at all.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    if (auto parameter = parse_pair(pair)) query.push_back(std::move(*parameter));
  }
  return query;
}

std::string encode_query(const Query& query, std::initializer_list<std::string_view> left_out) {
  std::vector<const QueryParameter*> sorted;
  sorted.reserve(query.size());
  for (const auto& parameter : query) {
    if (!has_key_among(parameter, left_out)) sorted.push_back(&parameter);
  }
  // std::string compares as unsigned bytes; stable keeps each key's values in received order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const QueryParameter* left, const QueryParameter* right) {
                     return left->key < right->key;
                   });
  std::string encoded;
  for (const auto* parameter : sorted) {
    if (!encoded.empty()) encoded += '&';
    encoded += query_escape(parameter->key);
    encoded += '=';
    encoded += query_escape(parameter->value);
  }
  return encoded;
}

std::optional<std::string> first_value(const Query& query, std::string_view key) {
  const auto found = std::find_if(query.begin(), query.end(),
                                  [key](const QueryParameter& p) { return p.key == key; });
  if (found == query.end()) return std::nullopt;
  return found->value;
}

void remove_keys(Query& query, std::initializer_list<std::string_view> keys) {
  std::erase_if(query,
                [keys](const QueryParameter& parameter) { return has_key_among(parameter, keys); });
}

}  // namespace greeter::url

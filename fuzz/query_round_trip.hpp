#pragma once
// What every query the service reads must satisfy, whatever bytes it holds: decoding what was
// encoded gives the pairs back, and each key and value survives escaping.
#include <algorithm>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "url/percent_encoding.hpp"
#include "url/query.hpp"

namespace greeter::fuzz {

// Decoding what was encoded gives the pairs back, sorted by key as the encoder sorts them.
inline void check_query_round_trip(std::string_view raw_query) {
  const greeter::url::Query query = greeter::url::parse_query(raw_query);
  greeter::url::Query sorted = query;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& left, const auto& right) { return left.key < right.key; });
  std::string encoded;
  greeter::url::append_encoded_query(encoded, query);
  check(greeter::url::parse_query(encoded) == sorted);
  for (const auto& parameter : query) {
    check(greeter::url::unescape_query_component(greeter::url::query_escape(parameter.key)) ==
          parameter.key);
    check(greeter::url::unescape_query_component(greeter::url::query_escape(parameter.value)) ==
          parameter.value);
  }
}

}  // namespace greeter::fuzz

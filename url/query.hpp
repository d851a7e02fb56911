#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace greeter::url {

/// One decoded key=value pair of a form query.
struct QueryParameter {
  std::string key;
  std::string value;

  friend bool operator==(const QueryParameter&, const QueryParameter&) = default;
};

/// Decoded pairs in the order received; a key may repeat.
using Query = std::vector<QueryParameter>;

/// Splits at "&" and decodes each pair; drops empty pairs, pairs holding ";" and pairs with a
/// malformed escape. A pair without "=" has the empty value.
Query parse_query(std::string_view raw);
/// The same into `query`, which is emptied first and keeps its room.
void parse_query_into(Query& query, std::string_view raw);

/// Form-encodes the pairs, appended to `out`: sorted by key in byte order, the values of one key
/// in received order, leaving out every pair whose key is one of `left_out`.
void append_encoded_query(std::string& out, const Query& query,
                          std::initializer_list<std::string_view> left_out = {});

/// The first value of the key, if present.
std::optional<std::string> first_value(const Query& query, std::string_view key);

}  // namespace greeter::url

#pragma once

#include <boost/system/result.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace greeter::url {

/// An absolute URL of the form scheme://host[:port]/path?query, without fragment or userinfo.
struct Url {
  std::string scheme;           ///< lower-case
  std::string host_and_port;    ///< host[:port] as written
  std::string path;             ///< escaped
  std::string raw_query;        ///< as written, without the "?"
  bool has_query_mark = false;  ///< a "?" was written, even with nothing after it

  friend bool operator==(const Url&, const Url&) = default;
};

/// Parses scheme://host/path?query (anything after "#" is ignored). Errors read
/// `parse "<text>": <reason>`.
boost::system::result<Url, std::string> parse_absolute_url(std::string_view text);

/// True when `text` is a URL scheme: a letter, then letters, digits, "+", "-" or ".".
bool is_valid_scheme(std::string_view text);

/// Why `host` cannot be a URL's host[:port], in parse_absolute_url's words; nullopt when it can.
std::optional<std::string> host_problem(std::string_view host);

/// parse_absolute_url's error for `text`: `parse "<text>": <reason>`.
std::string parse_error(std::string_view text, std::string_view reason);

/// scheme://host[:port] + path, then "?" + raw_query when it has a query mark or a query.
std::string to_string(const Url& url);

}  // namespace greeter::url

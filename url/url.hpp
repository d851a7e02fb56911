#pragma once

#include <boost/system/result.hpp>
#include <string>
#include <string_view>

namespace greeter::url {

/// An absolute URL of the form scheme://host/path?query, without fragment or userinfo.
struct Url {
  std::string scheme;        ///< lower-case
  std::string host;          ///< host[:port] as written
  std::string path;          ///< escaped
  std::string raw_query;     ///< as written, without the "?"
  bool force_query = false;  ///< the URL ended in a lone "?"

  friend bool operator==(const Url&, const Url&) = default;
};

/// Parses scheme://host/path?query (anything after "#" is ignored). Errors read
/// `parse "<text>": <reason>`.
boost::system::result<Url, std::string> parse_absolute_url(std::string_view text);

/// scheme://host + path, then "?" + raw_query when there is a query or force_query is set.
std::string to_string(const Url& url);

}  // namespace greeter::url

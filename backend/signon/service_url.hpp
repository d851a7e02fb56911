#pragma once
// The addresses the gate builds: the service URL a browser comes back to, and the
// CAS server's endpoints.
#include "http/message.hpp"
#include "url/query.hpp"
#include "url/url.hpp"

#include <boost/system/result.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace greeter::signon {

// The request's own address with the CAS parameters taken out of its query; the error
// is the URL parser's text when the headers make no valid URL. With a public address,
// scheme, host and port are its own and Host and the forwarding headers are ignored.
boost::system::result<std::string, std::string> service_url(
    const http::Request& request, const std::optional<url::Url>& public_address = std::nullopt);
// The same, appended to `out` (unchanged on failure).
boost::system::result<void, std::string> append_service_url(
    std::string& out, const http::Request& request,
    const std::optional<url::Url>& public_address = std::nullopt);

// The CAS base URL's scheme and host with the endpoint name below its path.
std::string endpoint_url(const url::Url& cas_base_url, std::string_view endpoint_name);

// A query parameter's name and value, not yet encoded.
using QueryPair = std::pair<std::string_view, std::string_view>;

// `address` with one form-encoded "name=value" query parameter per pair, in the order given
// (callers give them sorted by name, as the CAS server expects none other).
std::string with_query(std::string_view address, std::initializer_list<QueryPair> pairs);
// The same, appended to `out`.
void append_with_query(std::string& out, std::string_view address,
                       std::initializer_list<QueryPair> pairs);

}  // namespace greeter::signon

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

namespace greeter::signon {

// The request's own address with the CAS parameters taken out of its query; the error
// is the URL parser's text when the headers make no valid URL. With a public address,
// scheme, host and port are its own and Host and the forwarding headers are ignored.
boost::system::result<std::string, std::string> service_url(
    const http::Request& request, const std::optional<url::Url>& public_address = std::nullopt);

// The CAS base URL's scheme and host with the endpoint name below its path.
std::string endpoint_url(const url::Url& cas_base_url, std::string_view endpoint_name);

// `address` with one form-encoded "name=value" query parameter per pair, keys sorted.
std::string with_query(std::string address, std::initializer_list<url::QueryParameter> parameters);

}  // namespace greeter::signon

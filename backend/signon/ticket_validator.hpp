#pragma once
// Asks the CAS server whether a service ticket is good for a service URL: CAS 2.0
// first, CAS 1.0 when the server does not know the 2.0 endpoint.
#include "http_client/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace greeter::signon {

// How the validator reaches the CAS server: one GET, its answer or a transport failure.
using Fetch = std::function<boost::asio::awaitable<http_client::FetchResult>(std::string url)>;

struct ValidationEndpoints {
  std::string service_validate_url;  // CAS 2.0, without query
  std::string validate_url;          // CAS 1.0, without query
};

// The validated user name, or why validation failed (never shown to the browser).
boost::asio::awaitable<boost::system::result<std::string, std::string>> validate_ticket(
    const Fetch& fetch, const ValidationEndpoints& endpoints, std::string service,
    std::string ticket);

}  // namespace greeter::signon

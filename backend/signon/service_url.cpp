#include "backend/signon/service_url.hpp"

#include "url/path.hpp"
#include "url/percent_encoding.hpp"
#include "url/query.hpp"

#include <algorithm>
#include <cctype>

namespace greeter::signon {
namespace {

std::string_view first_non_empty_header(const http::Request& request, std::string_view name) {
  const auto value = request.first_header(name);
  return value ? *value : std::string_view();
}

// Joined into "scheme://host/path", these would end the host early and move the rest into
// the path or the user information, so a forwarded host holding them is refused.
std::optional<char> character_breaking_host(std::string_view host) {
  const auto found = host.find_first_of(" /?@#");
  if (found == std::string_view::npos) return std::nullopt;
  return host[found];
}

struct Origin {
  std::string scheme;
  std::string_view host;
};

// Where the browser says it reached us: Host, or the forwarding headers a proxy added.
Origin origin_from_headers(const http::Request& request) {
  Origin origin{request.tls() ? "https" : "http", request.host()};
  if (const auto forwarded = first_non_empty_header(request, "X-Forwarded-Host");
      !forwarded.empty()) {
    origin.host = forwarded;
  }
  if (const auto forwarded = first_non_empty_header(request, "X-Forwarded-Proto");
      !forwarded.empty()) {
    origin.scheme.assign(forwarded);
    std::transform(origin.scheme.begin(), origin.scheme.end(), origin.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  return origin;
}

}  // namespace

boost::system::result<std::string, std::string> service_url(
    const http::Request& request, const std::optional<url::Url>& public_address) {
  const std::optional<std::string> path = url::escaped_path(request.path());
  // A fixed public address keeps a forged Host from naming another service of the realm,
  // whose tickets could otherwise be replayed here.
  const auto [scheme, host] = public_address ? Origin{public_address->scheme, public_address->host}
                                             : origin_from_headers(request);

  std::string text = scheme + "://";
  text += host;
  text += path.value_or(std::string(request.path()));
  if (request.has_query_mark()) {
    text += '?';
    text += request.raw_query();
  }
  if (const auto bad = character_breaking_host(host)) {
    return boost::system::result<std::string, std::string>(
        boost::system::in_place_error,
        "parse \"" + text + "\": invalid character \"" + std::string(1, *bad) + "\" in host name");
  }

  auto parsed = url::parse_absolute_url(text);
  if (!parsed) {
    return boost::system::result<std::string, std::string>(boost::system::in_place_error,
                                                           parsed.error());
  }
  url::Url& address = *parsed;
  url::Query query = url::parse_query(address.raw_query);
  url::remove_keys(query, {"gateway", "renew", "service", "ticket"});
  const bool lone_mark = request.has_query_mark() && request.raw_query().empty();
  address.raw_query = url::encode_query(query);
  address.force_query = address.raw_query.empty() && lone_mark;
  return boost::system::result<std::string, std::string>(boost::system::in_place_value,
                                                         url::to_string(address));
}

std::string endpoint_url(const url::Url& cas_base_url, std::string_view endpoint_name) {
  return cas_base_url.scheme + "://" + cas_base_url.host +
         url::join_endpoint_path(cas_base_url.path, endpoint_name);
}

std::string with_query(std::string address, std::initializer_list<url::QueryParameter> parameters) {
  address += '?';
  address += url::encode_query(url::Query(parameters));
  return address;
}

}  // namespace greeter::signon

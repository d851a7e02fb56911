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
  std::string_view host_and_port;
};

// Where the browser says it reached us: Host, or the forwarding headers a proxy added. The
// service itself speaks plain HTTP only, so without a forwarded scheme it was reached over http.
Origin origin_from_headers(const http::Request& request) {
  Origin origin{"http", request.host()};
  if (const auto forwarded = first_non_empty_header(request, "X-Forwarded-Host");
      !forwarded.empty()) {
    origin.host_and_port = forwarded;
  }
  if (const auto forwarded = first_non_empty_header(request, "X-Forwarded-Proto");
      !forwarded.empty()) {
    origin.scheme.assign(forwarded);
    std::transform(origin.scheme.begin(), origin.scheme.end(), origin.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  return origin;
}

using ServiceUrl = boost::system::result<std::string, std::string>;

ServiceUrl failure(std::string text) {
  return ServiceUrl(boost::system::in_place_error, std::move(text));
}

// The address with the CAS parameters taken out of its query, the rest sorted and re-encoded.
ServiceUrl without_cas_parameters(url::Url address, const url::Query& query,
                                  const http::Request& request) {
  address.raw_query = url::encode_query(query, {"gateway", "renew", "service", "ticket"});
  // A target that ended in a lone "?" keeps it; one whose query held only CAS parameters loses it.
  address.has_query_mark =
      !address.raw_query.empty() || (request.has_query_mark() && request.raw_query().empty());
  return ServiceUrl(boost::system::in_place_value, url::to_string(address));
}

}  // namespace

ServiceUrl service_url(const http::Request& request,
                       const std::optional<url::Url>& public_address) {
  // A fixed public address keeps a forged Host from naming another service of the realm,
  // whose tickets could otherwise be replayed here.
  const Origin origin = public_address
                            ? Origin{public_address->scheme, public_address->host_and_port}
                            : origin_from_headers(request);
  url::Url address;
  address.scheme = origin.scheme;
  address.host_and_port = origin.host_and_port;
  address.path = url::escaped_path(request.path(), request.decoded_path());

  // The address as joined: what error messages show, and what a parser reads back.
  const auto joined = [&] {
    std::string text = origin.scheme + "://";
    text += origin.host_and_port;
    text += address.path;
    if (request.has_query_mark()) {
      text += '?';
      text += request.raw_query();
    }
    return text;
  };
  if (const auto bad = character_breaking_host(origin.host_and_port)) {
    return failure("parse \"" + joined() + "\": invalid character \"" + std::string(1, *bad) +
                   "\" in host name");
  }
  if (!url::is_valid_scheme(origin.scheme)) {
    // A forwarded scheme that is none can make the joined text read otherwise than it was
    // joined: the URL parser reads it back, as a browser would.
    auto parsed = url::parse_absolute_url(joined());
    if (!parsed) return failure(parsed.error());
    const url::Query query = url::parse_query(parsed->raw_query);
    return without_cas_parameters(std::move(*parsed), query, request);
  }
  // Otherwise the parser would find scheme, host, path and query where they were joined, so only
  // the host is left to check.
  if (auto problem = url::host_problem(origin.host_and_port)) {
    return failure(url::parse_error(joined(), *problem));
  }
  if (const auto hash = request.raw_query().find('#'); hash != std::string_view::npos) {
    // Read as an address, "#" begins a fragment, which is no part of it: the query ends there.
    // Browsers never send one, so the request's own parse serves all but such targets.
    const url::Query query = url::parse_query(request.raw_query().substr(0, hash));
    return without_cas_parameters(std::move(address), query, request);
  }
  return without_cas_parameters(std::move(address), request.query(), request);
}

std::string endpoint_url(const url::Url& cas_base_url, std::string_view endpoint_name) {
  return cas_base_url.scheme + "://" + cas_base_url.host_and_port +
         url::join_endpoint_path(cas_base_url.path, endpoint_name);
}

std::string with_query(std::string address, std::initializer_list<url::QueryParameter> parameters) {
  address += '?';
  address += url::encode_query(url::Query(parameters));
  return address;
}

}  // namespace greeter::signon

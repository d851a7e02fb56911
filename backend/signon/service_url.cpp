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

using Failure = boost::system::result<void, std::string>;

Failure failure(std::string text) {
  return Failure(boost::system::in_place_error, std::move(text));
}

// Appends the query without the CAS parameters, the rest sorted and re-encoded.
void append_query_without_cas_parameters(std::string& out, const url::Query& query,
                                         const http::Request& request) {
  const std::size_t mark = out.size();
  out += '?';
  url::append_encoded_query(out, query, {"gateway", "renew", "service", "ticket"});
  // A target that ended in a lone "?" keeps it; one whose query held only CAS parameters loses it.
  const bool lone_mark_received = request.has_query_mark() && request.raw_query().empty();
  if (out.size() == mark + 1 && !lone_mark_received) out.resize(mark);
}

}  // namespace

boost::system::result<std::string, std::string> service_url(
    const http::Request& request, const std::optional<url::Url>& public_address) {
  using ServiceUrl = boost::system::result<std::string, std::string>;
  std::string address;
  auto appended = append_service_url(address, request, public_address);
  if (!appended) return ServiceUrl(boost::system::in_place_error, appended.error());
  return ServiceUrl(boost::system::in_place_value, std::move(address));
}

Failure append_service_url(std::string& out, const http::Request& request,
                           const std::optional<url::Url>& public_address) {
  // A fixed public address keeps a forged Host from naming another service of the realm,
  // whose tickets could otherwise be replayed here.
  const Origin origin = public_address
                            ? Origin{public_address->scheme, public_address->host_and_port}
                            : origin_from_headers(request);

  // The address as joined: what error messages show, and what a parser reads back.
  const auto joined = [&] {
    std::string text = origin.scheme + "://";
    text += origin.host_and_port;
    url::append_escaped_path(text, request.path(), request.decoded_path());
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
    out.append(parsed->scheme).append("://").append(parsed->host_and_port).append(parsed->path);
    append_query_without_cas_parameters(out, query, request);
    return {};
  }
  // Otherwise the parser would find scheme, host, path and query where they were joined, so only
  // the host is left to check.
  if (auto problem = url::host_problem(origin.host_and_port)) {
    return failure(url::parse_error(joined(), *problem));
  }
  out.append(origin.scheme).append("://").append(origin.host_and_port);
  url::append_escaped_path(out, request.path(), request.decoded_path());
  if (const auto hash = request.raw_query().find('#'); hash != std::string_view::npos) {
    // Read as an address, "#" begins a fragment, which is no part of it: the query ends there.
    // Browsers never send one, so the request's own parse serves all but such targets.
    const url::Query query = url::parse_query(request.raw_query().substr(0, hash));
    append_query_without_cas_parameters(out, query, request);
    return {};
  }
  append_query_without_cas_parameters(out, request.query(), request);
  return {};
}

std::string endpoint_url(const url::Url& cas_base_url, std::string_view endpoint_name) {
  return cas_base_url.scheme + "://" + cas_base_url.host_and_port +
         url::join_endpoint_path(cas_base_url.path, endpoint_name);
}

std::string with_query(std::string_view address, std::initializer_list<QueryPair> pairs) {
  std::string whole;
  append_with_query(whole, address, pairs);
  return whole;
}

void append_with_query(std::string& out, std::string_view address,
                       std::initializer_list<QueryPair> pairs) {
  out.append(address);
  char separator = '?';
  for (const auto& [name, value] : pairs) {
    out += separator;
    separator = '&';
    url::append_query_escaped(out, name);
    out += '=';
    url::append_query_escaped(out, value);
  }
}

}  // namespace greeter::signon

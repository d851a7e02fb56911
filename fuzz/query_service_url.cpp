// Form queries and the service URL built from a request. The input's lines are the request
// target, then the Host, X-Forwarded-Host and X-Forwarded-Proto values (an empty line leaves the
// header out). Checks that decoding and encoding agree, that a built service URL is a valid URL
// without the CAS parameters, and that it survives a trip through the login URL's query.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/signon/service_url.hpp"
#include "fuzz/check.hpp"
#include "fuzz/query_round_trip.hpp"
#include "http/message.hpp"
#include "http/request_checks.hpp"
#include "url/query.hpp"
#include "url/url.hpp"

namespace {

namespace http = greeter::http;
namespace url = greeter::url;
using greeter::fuzz::check;

class NoBody final : public http::BodySource {
 public:
  boost::asio::awaitable<http::BodyResult> read_body(std::size_t) override {
    co_return http::BodyResult{};
  }
};

std::vector<std::string_view> split_lines(std::string_view text, std::size_t count) {
  std::vector<std::string_view> lines;
  while (lines.size() + 1 < count) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) break;
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  lines.push_back(text);
  lines.resize(count);
  return lines;
}

void check_service_url(const http::Request& request,
                       const std::optional<url::Url>& public_address) {
  const auto service = greeter::signon::service_url(request, public_address);
  if (!service) {
    check(!service.error().empty());
    return;
  }
  const auto parsed = url::parse_absolute_url(*service);
  check(parsed.has_value());
  check(url::to_string(*parsed) == *service);
  if (public_address) {
    check(parsed->scheme == public_address->scheme &&
          parsed->host_and_port == public_address->host_and_port);
  }
  for (const auto& parameter : url::parse_query(parsed->raw_query)) {
    check(parameter.key != "ticket" && parameter.key != "service" && parameter.key != "renew" &&
          parameter.key != "gateway");
  }

  // The login redirect carries the service URL as a query value; the CAS server must read back
  // exactly the same URL.
  const url::Url cas_base = *url::parse_absolute_url("https://cas.example.org/cas");
  const std::string login = greeter::signon::with_query(
      greeter::signon::endpoint_url(cas_base, "login"), {{"service", *service}});
  const auto login_url = url::parse_absolute_url(login);
  check(login_url.has_value());
  check(url::first_value(url::parse_query(login_url->raw_query), "service") == *service);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = greeter::fuzz::as_text(data, size);
  const auto lines = split_lines(input, 4);
  const std::string_view target = lines[0];

  // The server hands over origin-form targets whose escapes decode.
  if (!target.starts_with('/')) return 0;
  std::string decoded_path;
  const auto parts = http::split_target(target, false, decoded_path);
  if (!parts) return 0;
  greeter::fuzz::check_query_round_trip(parts->raw_query);

  std::vector<http::HeaderField> fields;
  if (!lines[1].empty()) fields.push_back({"Host", lines[1]});
  if (!lines[2].empty()) fields.push_back({"X-Forwarded-Host", lines[2]});
  if (!lines[3].empty()) fields.push_back({"X-Forwarded-Proto", lines[3]});
  NoBody body;
  const http::Request request(http::Headers(fields), "GET", target, 11, *parts, lines[1], body);
  check_service_url(request, std::nullopt);
  check_service_url(request, *url::parse_absolute_url("https://public.example:8443"));
  return 0;
}

/*
 * Turns the text of a Redis address into host, port, password and database number, or into the
 * reason it was refused. The parser takes off the scheme, then everything up to the last "@", then
 * splits at the first slash and reads host and port before the database. The order matters,
 * because each step searches only what the earlier ones left. An absent password, port or database
 * keeps the address type's default.
 */
#include "backend/session_store_url.hpp"

#include "url/percent_encoding.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

namespace greeter::backend {
namespace {

using Result = boost::system::result<redis::ServerAddress, std::string>;
using boost::system::in_place_error;

constexpr std::string_view kScheme = "redis://";
constexpr std::size_t kLongestHost = 253;

Result failure(std::string_view why) {
  return Result(in_place_error, std::string(why));
}

bool is_name_character(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

bool is_ipv6_character(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

// Digits only, within 0..largest.
template <typename Number>
bool read_number(std::string_view digits, Number largest, Number& value) {
  // Empty text is refused too, so "host:" fails instead of falling back to the default port.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  unsigned long long read = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), read);
  // A number too large for unsigned long long sets the error, and the range check comes before the
  // narrowing cast, so 65536 cannot wrap to port 0.
  if (error != std::errc() || end != digits.data() + digits.size() || read > largest) return false;
  value = static_cast<Number>(read);
  return true;
}

bool starts_with_scheme(std::string_view text) {
  return text.size() >= kScheme.size() &&
         std::equal(kScheme.begin(), kScheme.end(), text.begin(), [](char expected, char given) {
           return expected == std::tolower(static_cast<unsigned char>(given));
         });
}

}  // namespace

Result parse_session_store_url(std::string_view text) {
  if (!starts_with_scheme(text)) return failure("the scheme must be redis://");
  std::string_view rest = text.substr(kScheme.size());

  redis::ServerAddress address;
  // The last "@" ends the password, so one that holds "@", "/" or "?" still reads whole.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view user_part = rest.substr(0, at);
    rest = rest.substr(at + 1);
    if (!user_part.starts_with(':')) {
      return failure("only a password may stand before the host, as in redis://:password@host");
    }
    // Decoded only after the split, so an escaped "@" or slash in the password cannot move the
    // boundary.
    auto password = url::unescape_path(user_part.substr(1));
    if (!password) return failure("the password holds a malformed percent escape");
    address.password = std::move(*password);
  }
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return failure("a query or fragment is not allowed");
  }

  const auto slash = rest.find('/');
  // For "cache:6380/2" the authority is "cache:6380" and the database "2". Without a slash, find
  // gives npos and substr takes the whole rest.
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view database =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);

  std::string_view port;
  bool has_port = false;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return failure("the IPv6 host lacks its closing bracket");
    // "[::1]:6380" has its closing bracket at index 4, so the three characters "::1" become the
    // host and ":6380" is left over.
    address.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) {
      return failure("only a port may follow the IPv6 host");
    }
    has_port = !after.empty();
    if (has_port) port = after.substr(1);
    if (address.host.empty() ||
        !std::all_of(address.host.begin(), address.host.end(), is_ipv6_character)) {
      return failure("the IPv6 host is not an IPv6 address");
    }
  } else {
    // Without brackets the first colon ends the host, so a bare "::1" has an empty host and is
    // refused.
    const auto colon = authority.find(':');
    address.host = std::string(authority.substr(0, colon));
    has_port = colon != std::string_view::npos;
    if (has_port) port = authority.substr(colon + 1);
    if (address.host.empty()) return failure("the host is missing");
    if (address.host.size() > kLongestHost ||
        !std::all_of(address.host.begin(), address.host.end(), is_name_character)) {
      return failure("the host is not a host name or address");
    }
  }
  if (has_port && (!read_number<unsigned short>(port, 65535, address.port) || address.port == 0)) {
    return failure("the port must be a number from 1 to 65535");
  }
  // A trailing slash with nothing after it counts as no database; "3/4" fails on its second slash.
  if (!database.empty() &&
      !read_number<unsigned>(database, std::numeric_limits<int>::max(), address.database)) {
    return failure("the database must be a number");
  }
  return address;
}

}  // namespace greeter::backend

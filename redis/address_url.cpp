/*
 * Turns the text of a Redis URL into a ServerAddress, or into a fixed sentence naming the part
 * that is wrong. parse_address_url peels the text from the outside in: scheme, password, then what
 * lies before and after the first slash. The host part goes to read_host_and_port, directly or
 * once per sentinel through read_sentinels. These helpers return a problem, or nothing on success,
 * and fill an object whose port the caller has already set to the default. The first problem ends
 * the parse, so no half-filled address gets out.
 */
#include "redis/address_url.hpp"

#include "url/percent_encoding.hpp"

#include <boost/url/ipv6_address.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <optional>
#include <vector>

namespace greeter::redis {
namespace {

using Result = boost::system::result<ServerAddress, std::string>;
using boost::system::in_place_error;

constexpr std::string_view kScheme = "redis://";
constexpr std::string_view kSentinelScheme = "redis-sentinel://";
constexpr std::size_t kLongestHost = 253;
constexpr unsigned short kSentinelPort = 26379;
// Each is asked in turn whenever a connection is made again; a longer list is a mistake.
constexpr std::size_t kMostSentinels = 16;
// As long as a name an operator would give a Redis it runs.
constexpr std::size_t kLongestServiceName = 128;

// The tag picks the error side explicitly. Callers pass string literals, so the views the helpers
// return stay valid until they are copied here.
Result failure(std::string_view why) {
  return Result(in_place_error, std::string(why));
}

bool is_name_character(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

bool is_ipv6_address(std::string_view text) {
  return boost::urls::parse_ipv6_address(text).has_value();
}

// Digits only, within 0..largest.
template <typename Number>
bool read_number(std::string_view digits, Number largest, Number& value) {
  // The empty test is needed because all_of holds for an empty range.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // Read wide and compared before narrowing: a port of 70000 is refused as above 65535 instead of
  // wrapping to 4464. Digits too many even for this type make from_chars report an error. `value`
  // changes only on success.
  unsigned long long read = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), read);
  if (error != std::errc() || end != digits.data() + digits.size() || read > largest) return false;
  value = static_cast<Number>(read);
  return true;
}

bool starts_with_scheme(std::string_view text, std::string_view scheme) {
  return text.size() >= scheme.size() &&
         std::equal(scheme.begin(), scheme.end(), text.begin(), [](char expected, char given) {
           return expected == std::tolower(static_cast<unsigned char>(given));
         });
}

// host[:port] or [v6][:port]; the reason it is not, or nothing.
std::optional<std::string_view> read_host_and_port(std::string_view authority, HostPort& peer) {
  std::string_view port;
  bool has_port = false;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return "the IPv6 host lacks its closing bracket";
    // For "[::1]:6380" the bracket closes at 4, which leaves "::1" as the host and ":6380" after
    // it.
    peer.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return "only a port may follow the IPv6 host";
    has_port = !after.empty();
    if (has_port) port = after.substr(1);
    if (!is_ipv6_address(peer.host)) {
      return "the IPv6 host is not an IPv6 address";
    }
  } else {
    // The first colon ends the host, so an IPv6 address without brackets fails: "::1" has no host,
    // and "fe80::1" has ":1" for a port.
    const auto colon = authority.find(':');
    peer.host = std::string(authority.substr(0, colon));
    has_port = colon != std::string_view::npos;
    if (has_port) port = authority.substr(colon + 1);
    if (peer.host.empty()) return "the host is missing";
    if (peer.host.size() > kLongestHost ||
        !std::all_of(peer.host.begin(), peer.host.end(), is_name_character)) {
      return "the host is not a host name or address";
    }
  }
  // Without a colon the caller's default port stays. "host:" does have a port, an empty one, and
  // is refused. Zero passes the range check, hence its own test.
  if (has_port && (!read_number<unsigned short>(port, 65535, peer.port) || peer.port == 0)) {
    return "the port must be a number from 1 to 65535";
  }
  return std::nullopt;
}

std::optional<std::string_view> read_sentinels(std::string_view list,
                                               std::vector<HostPort>& sentinels) {
  // Running while begin equals the size gives an empty list or a trailing comma one last empty
  // entry, refused for its missing host. For "a,b" begin goes 0, 2, 4 and the loop ends.
  for (std::size_t begin = 0; begin <= list.size();) {
    const std::size_t comma = std::min(list.find(',', begin), list.size());
    // Tested before adding, so the sixteenth sentinel is accepted and a seventeenth refused.
    if (sentinels.size() == kMostSentinels) return "more than 16 sentinels";
    HostPort& sentinel = sentinels.emplace_back(HostPort{"", kSentinelPort});
    if (auto problem = read_host_and_port(list.substr(begin, comma - begin), sentinel)) {
      return problem;
    }
    begin = comma + 1;
  }
  return std::nullopt;
}

bool is_service_name(std::string_view name) {
  return !name.empty() && name.size() <= kLongestServiceName &&
         std::all_of(name.begin(), name.end(), is_name_character);
}

}  // namespace

// Split by hand rather than by boost::urls::parse_uri: a sentinel address lists several hosts,
// and a password may hold an unescaped "@", "/" or "?", none of which RFC 3986 allows; the hand
// split also lets each error say which part is wrong. Boost.URL checks the IPv6 literals, and
// the URL toolkit decodes the password with Boost.URL's percent-decoding.
Result parse_address_url(std::string_view text) {
  const bool through_sentinels = starts_with_scheme(text, kSentinelScheme);
  if (!through_sentinels && !starts_with_scheme(text, kScheme)) {
    return failure("the scheme must be redis:// or redis-sentinel://");
  }
  std::string_view rest = text.substr(through_sentinels ? kSentinelScheme.size() : kScheme.size());

  ServerAddress address;
  // The last "@" ends the password, so one that holds "@", "/" or "?" still reads whole.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view user_part = rest.substr(0, at);
    rest = rest.substr(at + 1);
    if (!user_part.starts_with(':')) {
      return failure("only a password may stand before the host, as in redis://:password@host");
    }
    auto password = url::unescape_path(user_part.substr(1));
    if (!password) return failure("the password holds a malformed percent escape");
    address.password = std::move(*password);
  }
  // Checked only once the password is cut off, since a password may itself hold these characters.
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return failure("a query or fragment is not allowed");
  }

  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  // "host" and "host/" both leave this empty, which keeps database 0.
  std::string_view database =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);

  if (through_sentinels) {
    if (auto problem = read_sentinels(authority, address.sentinels)) return failure(*problem);
    // After the sentinels comes the name, then perhaps the database: "main/2" splits into "main"
    // and "2", while "main" alone leaves the database empty.
    const auto name_end = database.find('/');
    address.service_name = std::string(database.substr(0, name_end));
    database =
        name_end == std::string_view::npos ? std::string_view() : database.substr(name_end + 1);
    if (!is_service_name(address.service_name)) {
      return failure("a service name (letters, digits, '-', '.', '_') must follow the sentinels");
    }
    address.host.clear();
  } else {
    // Starts from the address's own default port, which survives when the URL gives none.
    HostPort server{"", address.port};
    if (auto problem = read_host_and_port(authority, server)) return failure(*problem);
    address.host = std::move(server.host);
    address.port = server.port;
  }
  // The limit is the largest int although the field is unsigned. A further slash, as in "0/1", is
  // no digit and fails here too.
  if (!database.empty() &&
      !read_number<unsigned>(database, std::numeric_limits<int>::max(), address.database)) {
    return failure("the database must be a number");
  }
  return address;
}

}  // namespace greeter::redis

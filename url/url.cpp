/*
 * Takes an absolute URL apart, checks each part and puts it together again. parse_absolute_url
 * strips the text from both ends, fragment and query from the back, then scheme and host from the
 * front, and leaves the path to escaped_path. The checks return a reason or nullopt, and
 * parse_error wraps the reason with the quoted input. host_problem offers the same host checks for
 * a host that arrives on its own, so both give the same verdict and wording.
 */
#include "url/url.hpp"

#include <algorithm>
#include <optional>

#include "text/text.hpp"
#include "url/percent_encoding.hpp"

namespace greeter::url {
namespace {

using ParseResult = boost::system::result<Url, std::string>;

constexpr std::string_view kControlCharacterReason = "invalid control character in URL";

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_control_byte(char c) {
  // Where char is signed, a byte from 0x80 up would be negative and count as below 0x20 without
  // this cast.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

bool is_allowed_in_host(char c) {
  if (is_ascii_letter(c) || is_ascii_digit(c)) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
}

// The first malformed %-escape ("%", "%4", "%zz"), cut to at most three bytes.
std::optional<std::string_view> find_malformed_escape(std::string_view text) {
  for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 1)) {
    // Covers an escape cut off by the end of the text as well as wrong digits; substr then returns
    // the one or two bytes that are left.
    if (i + 2 >= text.size() || !text::is_hex_digit(text[i + 1]) ||
        !text::is_hex_digit(text[i + 2])) {
      return text.substr(i, 3);
    }
  }
  return std::nullopt;
}

// The reason a host's characters or escapes are not acceptable, checked left to right.
std::optional<std::string> check_host_characters(std::string_view host) {
  for (std::size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (c == '%') {
      // Near the end substr yields fewer than three bytes, so the size test must come before the
      // digits are read. Below, a first digit under '8' means an ASCII byte: "%2f" is refused and
      // "%c3" passes, as letters compare greater than '8'.
      const std::string_view escape = host.substr(i, 3);
      if (escape.size() < 3 || !text::is_hex_digit(escape[1]) || !text::is_hex_digit(escape[2])) {
        return "invalid URL escape " + text::quote(escape);
      }
      // Escapes may only stand for non-ASCII bytes or "%" itself; anything else would let an
      // escaped "/", "@" or ":" hide inside the host.
      if (escape[1] < '8' && escape != "%25") return "invalid URL escape " + text::quote(escape);
      // Skips the two digits just checked; the loop's own step moves past the third byte.
      i += 2;
    } else if (static_cast<unsigned char>(c) < 0x80 && !is_allowed_in_host(c)) {
      return "invalid character " + text::quote(host.substr(i, 1)) + " in host name";
    }
  }
  return std::nullopt;
}

// Takes the port with its colon. Nothing at all and a bare ":" both pass, the latter because
// all_of holds for an empty range; ":80a" fails. The number's size is not checked.
bool is_valid_optional_port(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port.front() != ':') return false;
  return std::all_of(colon_port.begin() + 1, colon_port.end(), is_ascii_digit);
}

// Returns the error reason, or nullopt when the host is acceptable.
std::optional<std::string> check_host(std::string_view host) {
  // Userinfo is never wanted: a header must not be able to smuggle it in.
  if (host.find('@') != std::string_view::npos) return "invalid character \"@\" in host name";

  std::string_view colon_port;
  // An IPv6 address has colons of its own, so in brackets the port is sought after the last "]":
  // "[::1]:8080" leaves ":8080", and "[::1]x" leaves "x", which is no port.
  if (host.starts_with('[')) {
    const auto closing = host.rfind(']');
    if (closing == std::string_view::npos) return "missing ']' in host";
    colon_port = host.substr(closing + 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    colon_port = host.substr(colon);
  }
  if (!is_valid_optional_port(colon_port)) {
    return "invalid port " + text::quote(colon_port) + " after host";
  }

  // Runs last, so a bad port is reported ahead of a bad character. An empty host reaches this
  // point and yields nullopt.
  return check_host_characters(host);
}

std::string lower_case(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  return lowered;
}

// The reason for a text whose part before the first ":" is no scheme.
std::string missing_scheme_reason(std::string_view text) {
  // A colon counts only before the first "/": "1x:y" gets the colon message, while "/a:b" and ":x"
  // are told that the scheme is missing.
  const std::string_view first_segment = text.substr(0, text.find('/'));
  if (first_segment.find(':') != std::string_view::npos && !text.starts_with(':')) {
    return "first path segment in URL cannot contain colon";
  }
  return "missing protocol scheme";
}

}  // namespace

bool is_valid_scheme(std::string_view text) {
  if (text.empty() || !is_ascii_letter(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
  });
}

std::optional<std::string> host_problem(std::string_view host) {
  // The parser looks for control bytes before anything else.
  if (std::any_of(host.begin(), host.end(), is_control_byte)) {
    return std::string(kControlCharacterReason);
  }
  return check_host(host);
}

std::string parse_error(std::string_view text, std::string_view reason) {
  return "parse " + text::quote(text) + ": " + std::string(reason);
}

ParseResult parse_absolute_url(std::string_view text) {
  // Captures the full `text`, so an error quotes the whole input even after `rest` has been cut
  // down.
  const auto fail = [text](std::string_view reason) -> ParseResult {
    return ParseResult(boost::system::in_place_error, parse_error(text, reason));
  };

  // Covers the whole text, so a control byte in the fragment fails too, although the fragment is
  // then dropped.
  if (std::any_of(text.begin(), text.end(), is_control_byte)) return fail(kControlCharacterReason);
  std::string_view rest = text.substr(0, text.find('#'));

  Url url;
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(question + 1));
    url.has_query_mark = true;
    rest = rest.substr(0, question);
  }

  const auto colon = rest.find(':');
  if (colon == std::string_view::npos || !is_valid_scheme(rest.substr(0, colon))) {
    return fail(missing_scheme_reason(rest));
  }
  url.scheme = lower_case(rest.substr(0, colon));
  rest = rest.substr(colon + 1);
  if (!rest.starts_with("//")) return fail("missing \"//\" after scheme");
  rest.remove_prefix(2);

  const auto slash = rest.find('/');
  const std::string_view host = rest.substr(0, slash);
  if (auto reason = check_host(host)) return fail(*reason);
  url.host_and_port = std::string(host);

  const std::string_view path =
      slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  auto escaped = escaped_path(path);
  // Dereferenced without a test: escaped_path fails just for a malformed escape, so the search
  // must find one. The two have to keep agreeing on what malformed means.
  if (!escaped) return fail("invalid URL escape " + text::quote(*find_malformed_escape(path)));
  url.path = std::move(*escaped);
  return url;
}

std::string to_string(const Url& url) {
  std::string text = url.scheme + "://" + url.host_and_port + url.path;
  if (url.has_query_mark || !url.raw_query.empty()) {
    text += '?';
    text += url.raw_query;
  }
  return text;
}

}  // namespace greeter::url

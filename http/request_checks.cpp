/*
 * Sorts requests into those that can be served and those answered with a status and a short
 * reason. Raw bytes are screened piece by piece for their line endings; a parse failure is mapped
 * to a refusal, while a header that parsed is examined for version, host and framing, its target
 * split and its expectation read. Just the line-end screening carries state from call to call; the
 * other checks work from their arguments alone, and the first fault found decides the answer.
 */
#include "http/request_checks.hpp"

#include "url/percent_encoding.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include <cstring>

namespace greeter::http {
namespace {

namespace beast = boost::beast;
namespace beast_http = boost::beast::http;

// Beast refuses every version but 1.0 and 1.1 as malformed; a well-formed "HTTP/x.y" of
// another major version is one the server does not speak. Only the version's first eight bytes
// count, as Beast decides on those whether the rest has arrived or not.
bool names_other_major_version(std::string_view request_line) {
  // In "GET / HTTP/2.0" the spaces are at 3 and 5, so the eight bytes from 6 on are "HTTP/2.0" and
  // the digit 2 gives true. "HTTP/1.7" gives false and stays a malformed version.
  const auto method_end = request_line.find(' ');
  if (method_end == std::string_view::npos) return false;
  const auto target_end = request_line.find(' ', method_end + 1);
  if (target_end == std::string_view::npos) return false;
  const std::string_view version = request_line.substr(target_end + 1, 8);
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // The length is tested first, which keeps indexes 5 to 7 in range when the line is cut short.
  return version.size() == 8 && version.starts_with("HTTP/") && is_digit(version[5]) &&
         version[6] == '.' && is_digit(version[7]) && version[5] != '1';
}

// Hosts as a client may send them: letters, digits, IPv6 brackets and URL sub-delimiters.
bool is_valid_host(std::string_view host) {
  // An empty host passes, as the loop finds nothing to reject.
  for (const char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    const bool allowed = (byte >= '0' && byte <= '9') ||
                         ((byte | 0x20) >= 'a' && (byte | 0x20) <= 'z') ||
                         std::string_view("!$%&'()*+,-.:;=[]_~").find(c) != std::string_view::npos;
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

// A line's bytes up to its CR are looked through at once (memchr) rather than byte by byte: a
// header is mostly such runs.
bool LineEndCheck::accept(std::string_view bytes) {
  const char* at = bytes.data();
  const char* const end = at + bytes.size();
  // Bytes after the blank line are left unexamined, since they are no longer part of the header.
  while (at != end && !header_ended_) {
    // A CR may have been the last byte of the previous piece; the flag makes the first byte of
    // this one answer for it.
    if (after_cr_) {
      ++header_size_;
      if (*at++ != '\n') return false;
      after_cr_ = false;
      // For "GET / HTTP/1.1\r\n\r\n" the first LF finds a line length of 14 and the second finds
      // 0, which ends the header at 18 bytes.
      header_ended_ = line_length_ == 0;
      line_length_ = 0;
      in_request_line_ = false;
      continue;
    }
    const auto* cr =
        static_cast<const char*>(std::memchr(at, '\r', static_cast<std::size_t>(end - at)));
    const char* const run_end = cr != nullptr ? cr : end;
    const auto run = static_cast<std::size_t>(run_end - at);
    // The run holds no CR, so an LF inside it has none before it.
    if (std::memchr(at, '\n', run) != nullptr) return false;
    line_length_ += run;
    header_size_ += run;
    at = run_end;
    if (cr != nullptr) {
      ++header_size_;
      after_cr_ = true;
      ++at;
    }
  }
  return true;
}

Refusal refusal_for_parse_error(const beast::error_code& failure, std::string_view unparsed) {
  using beast_http::error;
  if (failure == error::header_limit || failure == error::buffer_overflow) return {431, ""};
  if (failure == error::bad_version) {
    // The version is found by counting two spaces, so `unparsed` has to begin with the request
    // line here.
    if (names_other_major_version(unparsed)) return {505, "unsupported protocol version"};
    return {400, "malformed HTTP version"};
  }
  if (failure == error::bad_content_length || failure == error::multiple_content_length) {
    return {400, "bad Content-Length"};
  }
  if (failure == error::bad_transfer_encoding) return {400, "bad Transfer-Encoding"};
  if (failure == error::bad_method || failure == error::bad_target) {
    return {400, "malformed request line"};
  }
  return {400, "malformed MIME header line"};
}

bool is_hang_up(const beast::error_code& error) {
  // Errors from outside Beast's HTTP category, such as a reset socket, count as a hang-up too. So
  // would a default, successful code: call this with a failure.
  return error == beast_http::error::end_of_stream || error == beast_http::error::partial_message ||
         error.category() !=
             beast_http::make_error_code(beast_http::error::end_of_stream).category();
}

std::optional<Refusal> check_header(const RequestParser& request) {
  const Headers headers = request.headers();
  if (request.version() / 10 != 1) return Refusal{505, "unsupported protocol version"};
  const auto hosts = headers.count("Host");
  if (hosts > 1) return Refusal{400, "too many Host headers"};
  if (hosts == 0 && request.version() >= 11) return Refusal{400, "missing required Host header"};
  // The count of one is what makes dereferencing the result of find() sound.
  if (hosts == 1 && !is_valid_host(*headers.find("Host"))) {
    return Refusal{400, "malformed Host header"};
  }
  const auto codings = headers.count("Transfer-Encoding");
  // HTTP/1.0 has no transfer codings: its framing cannot be trusted, whatever else it says.
  if (codings > 0 && request.version() < 11) return Refusal{400, "bad Transfer-Encoding"};
  // Beast catches a length beside "chunked", or a coding after a length; this is the rest.
  if (codings > 0 && headers.count("Content-Length") > 0) {
    return Refusal{400, "bad Transfer-Encoding"};
  }
  // One field reading "Chunked" passes; "gzip", "gzip, chunked" or two separate fields are refused
  // with 501.
  if (codings > 0 &&
      (codings > 1 || !beast::iequals(*headers.find("Transfer-Encoding"), "chunked"))) {
    return Refusal{501, "unsupported transfer encoding"};
  }
  return std::nullopt;
}

std::optional<RequestTarget> split_target(std::string_view target, bool is_connect,
                                          std::string& decoded_path_storage) {
  RequestTarget parts;
  auto split_query = [&](std::string_view path_and_query) {
    const auto mark = path_and_query.find('?');
    parts.path = path_and_query.substr(0, mark);
    if (mark != std::string_view::npos) {
      parts.raw_query = path_and_query.substr(mark + 1);
      // Tells "/a?" from "/a", which both have no query text.
      parts.has_query_mark = true;
    }
  };
  if (target == "*") return parts;
  if (target.starts_with('/')) {
    // "/a%20b?x=1" gives the path "/a%20b" and the query "x=1".
    split_query(target);
  } else if (const auto scheme_end = target.find("://");
             !is_connect && scheme_end != std::string_view::npos && scheme_end > 0) {
    const std::string_view rest = target.substr(scheme_end + 3);
    const auto path_start = rest.find_first_of("/?");
    parts.authority = rest.substr(0, path_start);
    if (path_start != std::string_view::npos) split_query(rest.substr(path_start));
  } else if (is_connect) {
    parts.authority = target;
  } else {
    return std::nullopt;
  }
  // Decoding comes after the split, so an escaped "%3F" stays in the path instead of starting a
  // query. The storage must outlive the result and stay unchanged meanwhile.
  const auto decoded = url::unescape_path(parts.path, decoded_path_storage);
  if (!decoded) return std::nullopt;
  parts.decoded_path = *decoded;
  return parts;
}

Expectation expectation_of(const RequestParser& request) {
  const auto expect = request.headers().find("Expect");
  if (!expect || request.version() < 11) return Expectation::none;
  // Any other value, even an empty one, is unmet.
  return beast::iequals(*expect, "100-continue") ? Expectation::continue_first : Expectation::unmet;
}

}  // namespace greeter::http

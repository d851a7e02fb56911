/*
 * Renders a reply as the bytes to send, appended to a string the caller owns. `write_reply` puts
 * out the status line, then the handler's lines that pass its filter, then the type and date if
 * the handler gave none, then its own framing and the body. The framing depends on status, HTTP
 * version, HEAD and body size, and it can overrule the wish to keep the connection, so the caller
 * must go by the returned value. `write_refusal` needs no `Response` and announces a close each
 * time.
 */
#include "http/reply_writer.hpp"

#include "http/content_sniffing.hpp"
#include "platform/platform.hpp"
#include "text/text.hpp"

#include <boost/beast/core/string.hpp>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace greeter::http {
namespace {

// Interim replies, 204 and 304 end at the blank line: for them `write_reply` drops the handler's
// body and writes neither a sniffed type nor a length.
bool body_allowed(unsigned status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

// Framing is the server's business, so a handler's own framing lines are dropped.
bool is_framing_header(std::string_view name) {
  return boost::beast::iequals(name, "Content-Length") ||
         boost::beast::iequals(name, "Transfer-Encoding") ||
         boost::beast::iequals(name, "Connection");
}

// A value with CR, LF or NUL could smuggle extra header lines; those bytes become blanks.
void append_header_value(std::string_view value, std::string& out) {
  // Only bytes appended from here on are scrubbed; the CR LF of lines already in `out` must
  // survive.
  const std::size_t start = out.size();
  out += value;
  // Values almost never hold one; three memchr passes (find(char)) cost less than a look at
  // every byte.
  const auto holds = [value](char byte) { return value.find(byte) != std::string_view::npos; };
  if (!holds('\r') && !holds('\n') && !holds('\0')) return;
  for (auto at = out.begin() + static_cast<std::ptrdiff_t>(start); at != out.end(); ++at) {
    const auto byte = static_cast<unsigned char>(*at);
    if (byte <= '\r' && (byte == '\r' || byte == '\n' || byte == '\0')) *at = ' ';
  }
}

void append_number(std::size_t number, std::string& out, int base = 10) {
  // Room for a 64-bit number, 20 digits in base 10 or 16 in base 16, so `to_chars` cannot run out.
  // Base 16 comes without a prefix, as a chunk size needs it: 70000 gives 11170.
  std::array<char, 24> digits{};
  const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), number, base);
  out.append(digits.data(), result.ptr);
}

void append_status_line(unsigned version, unsigned status, std::string& out) {
  out += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  append_number(status, out);
  out += ' ';
  // A status without a phrase here still gets the space before it, so 299 gives "HTTP/1.1 299 "
  // and the line end.
  out += reason_phrase(status);
  out += "\r\n";
}

bool asks_to_close(const Response& response) {
  // The handler's Connection line is not sent, yet its wish counts: if the first such line is just
  // "close", in upper or lower case, the writer announces the close itself.
  const std::string* connection = response.find_header("Connection");
  return connection != nullptr && boost::beast::iequals(*connection, "close");
}

}  // namespace

std::string_view http_date_now() {
  // Formatting a date per reply is wasted work; one per second per thread is enough.
  thread_local std::time_t cached_second = -1;
  // The returned view looks into this buffer, which a later call on the same thread may overwrite,
  // so callers copy it at once.
  thread_local std::array<char, 40> cached{};
  thread_local std::size_t cached_length = 0;
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != cached_second) {
    const std::tm utc = platform::utc_time(now);
    cached_length = std::strftime(cached.data(), cached.size(), "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cached_second = now;
  }
  return {cached.data(), cached_length};
}

bool write_reply(const Response& response, const ReplyFraming& framing, std::string& out) {
  const unsigned status = response.status == 0 ? 200 : response.status;
  bool keep_alive = framing.keep_alive && !asks_to_close(response);
  append_status_line(framing.version, status, out);

  bool has_content_type = false;
  bool has_date = false;
  for (const auto& [name, value] : response.header_lines()) {
    if (!text::is_token(name) || is_framing_header(name)) continue;
    has_content_type = has_content_type || boost::beast::iequals(name, "Content-Type");
    has_date = has_date || boost::beast::iequals(name, "Date");
    out += name;
    out += ": ";
    append_header_value(value, out);
    out += "\r\n";
  }

  const std::string_view body = response.body;
  const bool allowed = body_allowed(status);
  if (!has_content_type && allowed && !body.empty()) {
    out += "Content-Type: ";
    out += sniff_content_type(body);
    out += "\r\n";
  }
  if (!has_date) {
    out += "Date: ";
    out += http_date_now();
    out += "\r\n";
  }

  bool chunked = false;
  bool length_known = true;
  if (allowed) {
    // An empty body gets "Content-Length: 0", except for HEAD: there the handler may simply have
    // built no body, and a zero would misstate what GET returns. A HEAD reply whose body was built
    // still gets its length.
    if (body.size() <= kWholeBodyLimit && !(framing.head && body.empty())) {
      out += "Content-Length: ";
      append_number(body.size(), out);
      out += "\r\n";
    } else if (framing.head) {
      // No framing for a HEAD answer: it never carries a body.
    } else if (framing.version >= 11) {
      out += "Transfer-Encoding: chunked\r\n";
      chunked = true;
    } else {
      length_known = false;  // HTTP/1.0 knows no chunks: the close ends the body
    }
  }
  if (!length_known) keep_alive = false;

  // HTTP/1.1 connections persist by default and HTTP/1.0 ones close, so only a departure from the
  // default is written.
  if (framing.version >= 11) {
    if (!keep_alive) out += "Connection: close\r\n";
  } else if (keep_alive) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";

  if (allowed && !framing.head) {
    if (chunked) {
      // The body goes out as one chunk. It is larger than `kWholeBodyLimit` here, so its size is
      // not zero, which would mark the end of the body.
      append_number(body.size(), out, 16);
      out += "\r\n";
      out += body;
      out += "\r\n0\r\n\r\n";
    } else {
      out += body;
    }
  }
  return keep_alive;
}

void write_refusal(unsigned status, std::string_view reason, std::string& out) {
  // With no Content-Length, the body ends when the connection closes. Status 400 with "malformed
  // request URI" gives the body "400 Bad Request: malformed request URI"; an empty reason leaves
  // out the colon too.
  append_status_line(11, status, out);
  out += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  append_number(status, out);
  out += ' ';
  out += reason_phrase(status);
  if (!reason.empty()) {
    out += ": ";
    out += reason;
  }
}

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

}  // namespace greeter::http

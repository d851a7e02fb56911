#pragma once
// Turns a handler's Response into bytes on the wire: status line, the handler's
// header lines, and what the server adds (Date, framing, sniffed Content-Type).
#include "http/message.hpp"

#include <string>
#include <string_view>

namespace greeter::http {

// Bodies up to this size are sent with a Content-Length; longer ones in chunks. Clients see the
// framing, so the figure stays fixed: the usual short answers carry a length (and keep even an
// HTTP/1.0 connection open), and a larger body goes out as a server streaming it would send it.
inline constexpr std::size_t kWholeBodyLimit = 2048;

struct ReplyFraming {
  unsigned version = 11;   // the request's HTTP version: 10 or 11
  bool head = false;       // a HEAD request: headers only
  bool keep_alive = true;  // the client and the server both allow another request
};

// Appends the reply to `out`; returns whether the connection may carry another request.
bool write_reply(const Response& response, const ReplyFraming& framing, std::string& out);

// The reason phrase for a status ("Found" for 302); empty for an unknown one.
std::string_view reason_phrase(unsigned status);

// The server's own refusal of a request it cannot serve; the connection closes after it.
void write_refusal(unsigned status, std::string_view reason, std::string& out);

// The current time as an HTTP date in UTC ("Mon, 14 Dec 2026 06:36:27 GMT").
std::string_view http_date_now();

}  // namespace greeter::http

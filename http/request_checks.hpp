#pragma once
// What the server checks of a request before any handler sees it, and the answer it gives instead
// when a check fails.
#include "http/message.hpp"
#include "http/request_parser.hpp"

#include <boost/beast/core/error.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace greeter::http {

// The server's own answer to a request it will not serve; the connection closes after it.
struct Refusal {
  unsigned status;
  std::string_view reason;
};

// Header lines end in CRLF. Beast parses a header that arrives in pieces only once its closing
// blank line "\r\n\r\n" is in, so a header with a lone CR or LF, which may never get one,
// would be awaited forever; the bytes are checked as they arrive instead, up to that blank line.
// The header is handed to Beast only when the blank line is in: a fault is then answered the same
// however the bytes were cut.
class LineEndCheck {
 public:
  // False when `bytes`, the header's next bytes, hold a lone CR or LF.
  bool accept(std::string_view bytes);
  bool in_request_line() const { return in_request_line_; }
  bool header_ended() const { return header_ended_; }
  // The header's bytes up to and with its blank line, once it ended.
  std::size_t header_size() const { return header_size_; }

 private:
  bool after_cr_ = false;
  bool header_ended_ = false;
  bool in_request_line_ = true;
  std::size_t line_length_ = 0;
  std::size_t header_size_ = 0;
};

// The answer to a header Beast could not parse; `unparsed` starts where it stopped.
Refusal refusal_for_parse_error(const boost::beast::error_code& failure, std::string_view unparsed);

// A peer that hangs up, before or in the middle of a request, gets no answer.
bool is_hang_up(const boost::beast::error_code& error);

// Version, Host and framing of a parsed header.
std::optional<Refusal> check_header(const RequestParser& request);

// The parts of the request target, its path decoded; nullopt when it is malformed. A path with
// escapes is decoded into `decoded_path_storage`, which the result then views.
std::optional<RequestTarget> split_target(std::string_view target, bool is_connect,
                                          std::string& decoded_path_storage);

enum class Expectation { none, continue_first, unmet };
// What the client expects before it sends the body. HTTP/1.0 knows no expectations: the header
// means nothing there.
Expectation expectation_of(const RequestParser& request);

}  // namespace greeter::http

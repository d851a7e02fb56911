#pragma once
// What a handler sees of one request and what it fills in for the reply. The
// server owns both; a handler never does I/O on the connection itself, except
// reading the request body through read_body.
#include "http/request_headers.hpp"
#include "url/query.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace greeter::http {

struct BodyResult {
  std::string body;        // what was read, at most the limit
  bool too_large = false;  // the body is longer than the limit; the rest stays unread
  bool failed = false;     // the connection failed while reading
};

// Reads the body of the request being served, tells when its client has gone and where it
// connects from; implemented by the connection.
class BodySource {
 public:
  virtual boost::asio::awaitable<BodyResult> read_body(std::size_t limit) = 0;
  // Completes once the client has closed the connection; by default it never does.
  virtual boost::asio::awaitable<void> wait_until_client_gone();
  // The peer's IP address as text (an IPv4 address mapped into IPv6 in its IPv4 form); empty
  // when it is not known.
  virtual std::string_view client_address() { return {}; }

 protected:
  ~BodySource() = default;
};

// The request target split once into its parts, which view it, and its path decoded once.
struct RequestTarget {
  std::string_view path;  // escaped, as received; empty for "*" and authority-form targets
  // The path's escapes decoded: the path itself when it holds none, else storage the
  // connection keeps for the request.
  std::string_view decoded_path;
  std::string_view raw_query;  // after the first "?", without it
  bool has_query_mark = false;
  std::string_view authority;  // host of an absolute-form or CONNECT target
};

class Request {
 public:
  // `query_storage`: where the query is parsed, a container the connection keeps with its room
  // between requests; without it, the request holds its own.
  Request(Headers headers, std::string_view method, std::string_view target, unsigned version,
          RequestTarget parts, std::string_view host, BodySource& body,
          url::Query* query_storage = nullptr)
      : headers_(headers),
        method_(method),
        target_(target),
        version_(version),
        parts_(parts),
        host_(host),
        body_(body),
        query_storage_(query_storage) {}

  std::string_view method() const { return method_; }
  std::string_view target() const { return target_; }
  unsigned version() const { return version_; }  // 10 or 11
  std::string_view path() const { return parts_.path; }
  std::string_view decoded_path() const { return parts_.decoded_path; }
  std::string_view raw_query() const { return parts_.raw_query; }
  bool has_query_mark() const { return parts_.has_query_mark; }
  // The query's form fields, decoded: parsed at the first call, the same record after it.
  const url::Query& query() const;
  std::string_view authority() const { return parts_.authority; }
  std::string_view host() const { return host_; }
  const Headers& headers() const { return headers_; }
  std::optional<std::string_view> first_header(std::string_view name) const;

  // Reads the body, at most `limit` bytes; sends "100 Continue" first when the client waits for it.
  boost::asio::awaitable<BodyResult> read_body(std::size_t limit) { return body_.read_body(limit); }
  // Completes once the client has hung up, so that work only it waits for can stop; never
  // completes while the client is there. Cancellable, so it can race that work.
  boost::asio::awaitable<void> client_gone() const { return body_.wait_until_client_gone(); }
  // Where the connection comes from: the TCP peer, which behind a proxy is the proxy. Asked
  // of the system when first wanted, as only sign-ins want it.
  std::string_view client_address() const { return body_.client_address(); }

 private:
  Headers headers_;
  std::string_view method_;
  std::string_view target_;
  unsigned version_;
  RequestTarget parts_;
  std::string_view host_;
  BodySource& body_;
  // Parsed when first asked for: most requests are served without looking at their query.
  url::Query* query_storage_;
  mutable std::optional<url::Query> own_query_;
  mutable bool query_parsed_ = false;
};

// One line of a reply's header: name, value.
using HeaderLine = std::pair<std::string, std::string>;

// The reply a handler builds. Header lines keep their order and may repeat (Set-Cookie).
struct Response {
  unsigned status = 0;  // 0: the server answers 200
  std::string body;

  void add_header(std::string_view name, std::string_view value);
  // Adds a line with an empty value and returns that value, to be written in place.
  std::string& add_header_in_place(std::string_view name);
  void set_header(std::string_view name, std::string_view value);  // replaces every earlier line
  void remove_header(std::string_view name);
  const std::string* find_header(std::string_view name) const;
  std::span<const HeaderLine> header_lines() const { return {lines_.data(), used_}; }
  // Empties the reply but keeps the room of its lines, strings and all, for the next one.
  void clear();

  // The room of the lines, for another reply to use; this one is left without lines or room.
  std::vector<HeaderLine> take_line_room();
  // Room taken from another reply, for a reply without room of its own.
  void give_line_room(std::vector<HeaderLine> room);
  bool has_line_room() const { return lines_.capacity() > 0; }

 private:
  // Lines past used_ are kept only for the room of their strings.
  std::vector<HeaderLine> lines_;
  std::size_t used_ = 0;
};

using Handler = std::function<boost::asio::awaitable<void>(Request&, Response&)>;

}  // namespace greeter::http

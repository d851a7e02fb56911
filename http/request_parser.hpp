#pragma once
// One request parsed with Beast's parser into storage of the connection's own: the request line
// and the header fields as views into the bytes parsed (which the connection keeps in place), the
// body handed on as it arrives. Beast's own field container would copy every field and refuses
// lines over 64 KiB; here the only bound is the connection's limit on the whole header.
#include "http/request_headers.hpp"

#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace greeter::http {

// Where the body's bytes go as the parser meets them.
class BodyTarget {
 public:
  // Takes what it can of `bytes` and returns how many; sets `error` to stop the parser.
  virtual std::size_t take_body(std::string_view bytes, boost::beast::error_code& error) = 0;

 protected:
  ~BodyTarget() = default;
};

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // `fields` is cleared and filled; `body` receives the body.
  RequestParser(std::vector<HeaderField>& fields, BodyTarget& body);

  // Parses the header, which must all be in `header`: the views point into it from then on.
  std::size_t put_header(std::string_view header, boost::beast::error_code& error);

  std::string_view method() const { return method_; }
  std::string_view target() const { return target_; }
  unsigned version() const { return version_; }  // 10 or 11
  Headers headers() const { return Headers(fields_); }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code&) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code&) override;
  void on_header_impl(boost::beast::error_code&) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view bytes,
                           boost::beast::error_code& error) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view bytes,
                                 boost::beast::error_code& error) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  struct FoldedValue {
    std::size_t field = 0;   // index in fields_
    std::size_t offset = 0;  // in folded_
    std::size_t size = 0;
  };

  std::vector<HeaderField>& fields_;
  BodyTarget& body_;
  std::string_view header_;
  std::string_view method_;
  std::string_view target_;
  unsigned version_ = 0;
  // A value folded over several lines reaches us joined in a scratch space of the parser's: it is
  // copied here. Rare, and not worth storage of its own per request otherwise.
  std::string folded_;
  std::vector<FoldedValue> folded_values_;
};

}  // namespace greeter::http

#include "http/request_parser.hpp"

#include <functional>
#include <limits>

namespace greeter::http {

RequestParser::RequestParser(std::vector<HeaderField>& fields, BodyTarget& body)
    : fields_(fields), body_(body) {
  fields_.clear();
  // The connection bounds the header and reads bodies as far as the handler asks: Beast's own
  // limits would only get in the way.
  header_limit(std::numeric_limits<std::uint32_t>::max());
  body_limit(boost::none);
}

std::size_t RequestParser::put_header(std::string_view header, boost::beast::error_code& error) {
  header_ = header;
  return put(boost::asio::buffer(header.data(), header.size()), error);
}

void RequestParser::on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                                    boost::beast::string_view target, int version,
                                    boost::beast::error_code&) {
  method_ = method;
  target_ = target;
  version_ = static_cast<unsigned>(version);
}

void RequestParser::on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                                  boost::beast::string_view value, boost::beast::error_code&) {
  // Trailer fields of a chunked body: nothing reads them, and the bytes they lie in move on.
  if (is_header_done()) return;
  const std::less_equal<const char*> at_or_before;
  const bool in_header = at_or_before(header_.data(), value.data()) &&
                         at_or_before(value.data() + value.size(), header_.data() + header_.size());
  if (!in_header) {
    folded_values_.push_back({fields_.size(), folded_.size(), value.size()});
    folded_.append(value.data(), value.size());
  }
  fields_.push_back({name, value});
}

void RequestParser::on_header_impl(boost::beast::error_code&) {
  for (const FoldedValue& folded : folded_values_) {
    fields_[folded.field].value = std::string_view(folded_).substr(folded.offset, folded.size);
  }
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view bytes,
                                        boost::beast::error_code& error) {
  return body_.take_body(bytes, error);
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view bytes,
                                              boost::beast::error_code& error) {
  return body_.take_body(bytes, error);
}

}  // namespace greeter::http

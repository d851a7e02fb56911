#include "http/message.hpp"

#include "http/client_presence.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>

namespace greeter::http {

boost::asio::awaitable<void> BodySource::wait_until_client_gone() {
  return wait_forever();
}

std::optional<std::string_view> Request::first_header(std::string_view name) const {
  return headers_.find(name);
}

const url::Query& Request::query() const {
  if (!query_) query_ = url::parse_query(parts_.raw_query);
  return *query_;
}

void Response::add_header(std::string_view name, std::string_view value) {
  headers.emplace_back(std::string(name), std::string(value));
}

void Response::set_header(std::string_view name, std::string_view value) {
  remove_header(name);
  add_header(name, value);
}

void Response::remove_header(std::string_view name) {
  std::erase_if(headers, [&](const auto& line) { return boost::beast::iequals(line.first, name); });
}

const std::string* Response::find_header(std::string_view name) const {
  const auto found = std::find_if(headers.begin(), headers.end(), [&](const auto& line) {
    return boost::beast::iequals(line.first, name);
  });
  return found == headers.end() ? nullptr : &found->second;
}

void Response::clear() {
  status = 0;
  headers.clear();
  body.clear();
}

}  // namespace greeter::http

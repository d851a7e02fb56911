/*
 * Backs a request's lookups and keeps a reply's header lines. Those lines sit in one vector whose
 * first `used_` entries are live, while the entries behind them are spares that keep their
 * strings' room. Adding a line overwrites the next spare before the vector grows, removing one
 * moves it back among the spares, and `clear` turns every line into a spare.
 */
#include "http/message.hpp"

#include "http/wait_forever.hpp"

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
  url::Query& query = query_storage_ != nullptr ? *query_storage_ : own_query_.emplace();
  if (!query_parsed_) url::parse_query_into(query, parts_.raw_query);
  query_parsed_ = true;
  return query;
}

namespace {

// A line string kept between replies is at most this large: the room kept stays small.
constexpr std::size_t kKeptLineBytes = 512;

void trim_room(std::string& text) {
  if (text.capacity() > kKeptLineBytes) std::string().swap(text);
}

}  // namespace

void Response::add_header(std::string_view name, std::string_view value) {
  add_header_in_place(name).assign(value);
}

std::string& Response::add_header_in_place(std::string_view name) {
  // A spare line still holds old text, so both its strings are reset. The returned reference lasts
  // only until another line is added, since growing the vector moves its strings.
  if (used_ < lines_.size()) {
    lines_[used_].first.assign(name);
    lines_[used_].second.clear();
  } else {
    lines_.emplace_back(std::string(name), std::string());
  }
  return lines_[used_++].second;
}

void Response::set_header(std::string_view name, std::string_view value) {
  // The new line goes last, not where the old one stood.
  remove_header(name);
  add_header(name, value);
}

// Lines removed move behind the used ones, where their room is kept; the others keep their order.
void Response::remove_header(std::string_view name) {
  std::size_t kept = 0;
  for (std::size_t line = 0; line < used_; ++line) {
    if (boost::beast::iequals(lines_[line].first, name)) continue;
    // Removing X from A, X, B swaps slots 1 and 2, leaving A, B, X with `used_` at 2.
    if (kept != line) std::swap(lines_[kept], lines_[line]);
    ++kept;
  }
  used_ = kept;
}

const std::string* Response::find_header(std::string_view name) const {
  for (const HeaderLine& line : header_lines()) {
    if (boost::beast::iequals(line.first, name)) return &line.second;
  }
  return nullptr;
}

void Response::clear() {
  status = 0;
  body.clear();
  for (HeaderLine& line : lines_) {
    trim_room(line.first);
    trim_room(line.second);
  }
  used_ = 0;
}

std::vector<HeaderLine> Response::take_line_room() {
  clear();
  std::vector<HeaderLine> room;
  room.swap(lines_);
  return room;
}

void Response::give_line_room(std::vector<HeaderLine> room) {
  // A reply with live lines or room keeps its own; the room offered is then freed with the
  // parameter.
  if (used_ != 0 || has_line_room()) return;
  lines_ = std::move(room);
}

}  // namespace greeter::http

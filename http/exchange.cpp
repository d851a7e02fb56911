#include "http/exchange.hpp"

#include "http/reply_writer.hpp"
#include "platform/thread_own.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace greeter::http {
namespace {

namespace beast = boost::beast;
namespace beast_http = boost::beast::http;

// Request line and headers together: 1 MiB for the header fields, more than any browser sends,
// plus 4 KiB for the request line. One limit for both, so a client gains nothing by moving bytes
// from one to the other, and it bounds what a client that never signs in can make us hold.
constexpr std::size_t kHeaderLimit = 1024 * 1024 + 4096;
// Kept free after a header for the body's framing: chunk lines and trailers must fit in it.
constexpr std::size_t kBodyRoom = 8 * 1024;
// What a busy connection holds besides its buffers, from its first request's bytes until it falls
// idle or is closed (a lingering close included): its coroutine frames, parser and bookkeeping,
// about 4 KiB as measured, with room to spare. Its share of the budget, so that many busy
// connections cannot hold it unseen.
constexpr std::size_t kConnectionStateCharge = 5 * 1024;
// What the server reads of a body no handler wanted, to keep the connection usable.
constexpr std::size_t kDrainLimit = 256 * 1024;
// A body string grows by what arrived and this share of what it holds, at most kMostHeadroom:
// never far beyond the body, yet not copied over and over.
constexpr std::size_t kHeadroomShare = 4;
constexpr std::size_t kMostHeadroom = 1024 * 1024;
// What a thread keeps of a connection's containers for its later requests: a few, none larger
// than this, so that a warm request allocates nothing for its fields, reply lines and output.
constexpr std::size_t kKeptSpareBytes = 4096;
constexpr std::size_t kMostSpares = 32;

// Containers of one kind (an empty string or vector with room) kept per thread between requests.
template <class Container>
std::vector<Container>& spares() {
  return platform::thread_own<std::vector<Container>>();
}

// Whether the container has room of its own on the heap (a string's inline room does not count).
template <class Container>
bool has_room(const Container& container) {
  return container.capacity() > Container().capacity();
}

// Gives `container` the room of a spare, if it has none and the thread has a spare.
template <class Container>
void take_spare(Container& container) {
  auto& kept = spares<Container>();
  if (has_room(container) || kept.empty()) return;
  container = std::move(kept.back());
  kept.pop_back();
}

// Keeps the room of `container` for a later request if it is small and the thread has few;
// `container` is left empty, without room.
template <class Container>
void give_back_spare(Container& container) {
  auto& kept = spares<Container>();
  if (has_room(container) &&
      container.capacity() * sizeof(typename Container::value_type) <= kKeptSpareBytes &&
      kept.size() < kMostSpares) {
    container.clear();
    kept.push_back(std::move(container));
  }
  Container().swap(container);
}

// A reply's lines go back with their strings, so that a warm reply's lines allocate nothing
// either; each string kept is small (Response::clear trims the large ones).
void take_spare_lines(Response& response) {
  auto& kept = spares<std::vector<HeaderLine>>();
  if (response.has_line_room() || kept.empty()) return;
  response.give_line_room(std::move(kept.back()));
  kept.pop_back();
}

void give_back_spare_lines(Response& response) {
  auto room = response.take_line_room();
  auto& kept = spares<std::vector<HeaderLine>>();
  if (room.capacity() > 0 && room.capacity() * sizeof(HeaderLine) <= kKeptSpareBytes &&
      kept.size() < kMostSpares) {
    kept.push_back(std::move(room));
  }
}

HeaderProgress refused(std::optional<Refusal> refusal) {
  return {HeaderProgress::State::refused, refusal};
}

}  // namespace

Exchange::Exchange(MemoryBudget& budget)
    : budget_(budget), state_share_(budget, kConnectionStateCharge), buffer_(budget) {}

Exchange::~Exchange() {
  end();
}

bool Exchange::begin(std::string_view arrived) {
  if (!state_share_.held() || (!buffer_.held() && !buffer_.take())) return false;
  if (!arrived.empty()) {
    const auto space = buffer_.free_space();
    buffer_.commit(
        boost::asio::buffer_copy(space, boost::asio::buffer(arrived.data(), arrived.size())));
  }
  take_spare(fields_);
  parser_.emplace(fields_, static_cast<BodyTarget&>(*this));
  line_ends_ = LineEndCheck();
  line_ends_checked_ = 0;
  continue_ = ContinueState::not_expected;
  body_ = BodyState::untouched;
  drained_ = 0;
  return true;
}

HeaderProgress Exchange::examine_header() {
  const std::string_view buffered = buffer_.unread();
  if (!line_ends_.accept(buffered.substr(line_ends_checked_))) {
    return refused(Refusal{400, line_ends_.in_request_line() ? "malformed request line"
                                                             : "malformed MIME header line"});
  }
  line_ends_checked_ = buffered.size();
  if (line_ends_.header_ended()) {
    const std::size_t size = line_ends_.header_size();
    if (size > kHeaderLimit) return header_failed(beast_http::error::header_limit);
    // The header stays where it is from now on: the body's room must be there before.
    if (buffer_.capacity() < size + kBodyRoom && !buffer_.grow_to(size + kBodyRoom)) {
      return header_failed(beast_http::error::header_limit);
    }
    beast::error_code error;
    const std::size_t used = parser_->put_header(buffer_.unread(), error);
    if (parser_->is_header_done()) {
      buffer_.keep_header(used);
      return {HeaderProgress::State::complete, std::nullopt};
    }
    // The whole header is in, yet Beast may still want more: it reads the version as eight bytes
    // and waits for them when a shorter one ends the request line.
    if (error == beast_http::error::need_more) return header_failed(beast_http::error::bad_version);
    return header_failed(error);
  }
  // Everything buffered belongs to the unfinished header.
  if (buffered.size() >= kHeaderLimit) return header_failed(beast_http::error::header_limit);
  if (buffered.size() == buffer_.capacity()) {
    const std::size_t grown = std::min(2 * buffer_.capacity(), kHeaderLimit + kBodyRoom);
    // Over the memory budget, a header gets the answer of one over the size limit.
    if (!buffer_.grow_to(grown)) return header_failed(beast_http::error::header_limit);
  }
  return {};
}

HeaderProgress Exchange::header_failed(const beast::error_code& failure) const {
  if (is_hang_up(failure)) return refused(std::nullopt);
  return refused(refusal_for_parse_error(failure, buffer_.unread()));
}

std::optional<Refusal> Exchange::check() {
  if (const auto refusal = check_header(*parser_)) return refusal;
  const auto split = split_target(parser_->target(), parser_->method() == "CONNECT", decoded_path_);
  if (!split) return Refusal{400, "malformed request URI"};
  parts_ = *split;
  switch (expectation_of(*parser_)) {
    case Expectation::unmet: return Refusal{417, ""};
    case Expectation::continue_first:
      if (!parser_->is_done()) continue_ = ContinueState::expected;
      break;
    case Expectation::none: break;
  }
  return std::nullopt;
}

bool Exchange::answered_by_server() {
  response_.clear();
  take_spare_lines(response_);
  take_spare(response_.body);
  if (parser_->method() == "OPTIONS" && parser_->target() == "*") {
    // Asks about the server as a whole; nothing behind it has an opinion.
    response_.set_header("Content-Length", "0");
    return true;
  }
  return false;
}

Request Exchange::request(BodySource& body) {
  const Headers headers = parser_->headers();
  std::string_view host = parts_.authority;
  if (host.empty()) host = headers.find("Host").value_or(std::string_view());
  take_spare(query_);
  return Request(headers, parser_->method(), parser_->target(), parser_->version(), parts_, host,
                 body, &query_);
}

void Exchange::start_body(std::string& out, std::size_t limit) {
  body_out_ = &out;
  body_limit_ = limit;
}

void Exchange::stop_body(bool failed) {
  body_out_ = nullptr;
  if (failed && !body_refused()) body_ = BodyState::failed;
}

beast::error_code Exchange::parse_buffered() {
  if (buffer_.empty()) return beast_http::error::need_more;
  beast::error_code error;
  const std::string_view unread = buffer_.unread();
  buffer_.consume(parser_->put(boost::asio::buffer(unread.data(), unread.size()), error));
  return error;
}

bool Exchange::drained_too_much() const {
  return drained_ > kDrainLimit;
}

Ending Exchange::decide_ending() const {
  Ending ending{parser_->keep_alive() && body_ != BodyState::over_budget, false};
  if (parser_->is_done()) return ending;
  // A body nobody read: skip a small one, but never wait for one the client holds back.
  const auto remaining = parser_->content_length_remaining();
  // A body that failed to parse leaves the stream at no known request boundary.
  if (body_ == BodyState::failed || continue_ == ContinueState::expected ||
      (remaining && *remaining > kDrainLimit)) {
    ending.keep_alive = false;
  } else {
    ending.drain = ending.keep_alive;
  }
  return ending;
}

std::string_view Exchange::render_reply(bool& keep_alive) {
  // The handler is done with the body it read: its charge ends here, before the reply's.
  budget_.give_back(body_charged_);
  body_charged_ = 0;
  out_.clear();
  take_spare(out_);
  const bool head = parser_->method() == "HEAD";
  keep_alive =
      http::write_reply(response_, {parser_->version(), head, keep_alive}, out_) && keep_alive;
  // A large reply is all in `out_` now: its parts need not stay beside it while it is written.
  if (out_.size() > kKeptSpareBytes) response_ = Response{};
  return out_;
}

std::string_view Exchange::render_refusal(const Refusal& refusal) {
  out_.clear();
  write_refusal(refusal.status, refusal.reason, out_);
  return out_;
}

void Exchange::end() {
  body_out_ = nullptr;
  budget_.give_back(body_charged_);
  body_charged_ = 0;
  // The room of a large reply is not kept for the next request: it was charged only while held.
  if (out_.capacity() > kKeptSpareBytes) std::string().swap(out_);
  parser_.reset();
  if (buffer_.held()) buffer_.next_request();
}

void Exchange::give_back_idle_memory() {
  if (buffer_.held()) buffer_.give_back();
  give_back_spare(out_);
  give_back_spare_lines(response_);
  give_back_spare(response_.body);
  std::string().swap(decoded_path_);
  response_ = Response{};
  give_back_spare(fields_);
  give_back_spare(query_);
}

std::size_t Exchange::take_body(std::string_view bytes, beast::error_code& error) {
  if (body_out_ == nullptr) {
    drained_ += bytes.size();
    return bytes.size();
  }
  if (bytes.size() > body_limit_ - body_out_->size()) {
    body_ = BodyState::too_large;
  } else if (!grow_body(*body_out_, bytes.size())) {
    body_ = BodyState::over_budget;
  } else {
    body_out_->append(bytes);
    return bytes.size();
  }
  error = beast_http::error::need_buffer;
  return 0;
}

// False when the memory budget has no room; the connection then closes after its reply.
bool Exchange::grow_body(std::string& body, std::size_t arrived) {
  const std::size_t needed = body.size() + arrived;
  if (needed <= body.capacity()) return true;
  std::size_t capacity = needed + std::min(body.size() / kHeadroomShare, kMostHeadroom);
  capacity = std::min(capacity, body_limit_);
  // No more than the rest of a body of known length.
  if (const auto remaining = parser_->content_length_remaining()) {
    capacity = std::min<std::uint64_t>(capacity, body.size() + *remaining);
  }
  capacity = whole_page_capacity(std::max(capacity, needed));
  if (!budget_.take(capacity - body.capacity())) return false;
  body_charged_ += capacity - body.capacity();
  // Reserved on a fresh string: growing a string's reserve may double it instead.
  std::string grown;
  grown.reserve(capacity);
  grown.append(body);
  body.swap(grown);
  return true;
}

}  // namespace greeter::http

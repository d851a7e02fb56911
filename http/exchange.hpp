#pragma once
// One request and its reply as the connection loop works through them, without the I/O: the
// request's bytes and their parse, the checks, the body as it passes, the reply's bytes. The loop
// reads into it and writes out of it; everything it holds counts against the memory budget.
#include "http/memory_budget.hpp"
#include "http/message.hpp"
#include "http/request_buffer.hpp"
#include "http/request_checks.hpp"
#include "http/request_parser.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace greeter::http {

// Where the header stands after the bytes buffered so far.
struct HeaderProgress {
  enum class State { incomplete, complete, refused } state = State::incomplete;
  std::optional<Refusal> refusal;  // with `refused`; none when the client simply hung up
};

// Whether the connection carries another request after this one, and whether the rest of an
// unread body must be read past first.
struct Ending {
  bool keep_alive = false;
  bool drain = false;
};

// What the client was told about the body it announced with "Expect: 100-continue".
enum class ContinueState { not_expected, expected, sent };

// How far the handler got with the request's body.
enum class BodyState { untouched, too_large, over_budget, failed };

class Exchange final : private BodyTarget {
 public:
  explicit Exchange(MemoryBudget& budget);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // The connection's own share of the budget; without it the connection is refused.
  bool has_state_share() const { return state_share_.held(); }

  // Starts the next request with `arrived`, bytes read while the connection was idle; false when
  // the budget has no room for the request's buffer.
  bool begin(std::string_view arrived);
  // Looks at what is buffered; `incomplete` asks for more bytes in read_space().
  HeaderProgress examine_header();
  // Turns a failed read into the header's outcome: a hang-up gets no answer.
  HeaderProgress header_failed(const boost::beast::error_code& failure) const;
  // The server's checks of a complete header; the refusal to send when one fails.
  std::optional<Refusal> check();
  // Readies the reply for the request; true when the server answers it itself (OPTIONS *),
  // the reply then filled in.
  bool answered_by_server();
  // The request as the handler sees it; `body` reads its body and watches its client.
  Request request(BodySource& body);
  Response& response() { return response_; }

  // Where the next read goes, and the bytes it brought.
  boost::asio::mutable_buffer read_space() { return buffer_.free_space(); }
  void commit(std::size_t bytes) { buffer_.commit(bytes); }
  bool has_buffered() const { return buffer_.held() && !buffer_.empty(); }
  // Whether the parse of what is buffered got the parser a message under way.
  bool request_under_way() const { return parser_.has_value() && parser_->got_some(); }

  // The body, for the handler: `read_body` appends to `out`, at most `limit` bytes.
  ContinueState continue_state() const { return continue_; }
  void continue_sent() { continue_ = ContinueState::sent; }
  void start_body(std::string& out, std::size_t limit);
  // Parses what is buffered into the body; need_more asks for another read.
  boost::beast::error_code parse_buffered();
  bool body_done() const { return parser_->is_done(); }
  // Whether the body went over the handler's limit or the memory budget.
  bool body_refused() const {
    return body_ == BodyState::too_large || body_ == BodyState::over_budget;
  }
  // The handler's read ends; `failed` when the connection failed under it.
  void stop_body(bool failed);
  // Draining a body nobody wanted: whether more than the server reads of such a body came.
  bool drained_too_much() const;

  // After the handler: whether to keep the connection, and the reply's bytes.
  Ending decide_ending() const;
  std::string_view render_reply(bool& keep_alive);
  std::string_view render_refusal(const Refusal& refusal);

  // Ends the request, keeping what the client sent after it for the next one.
  void end();
  // The connection falls idle: its buffers go back, to the thread's spares where small.
  void give_back_idle_memory();

 private:
  std::size_t take_body(std::string_view bytes, boost::beast::error_code& error) override;
  bool grow_body(std::string& body, std::size_t arrived);

  MemoryBudget& budget_;
  BudgetShare state_share_;
  RequestBuffer buffer_;
  std::vector<HeaderField> fields_;
  std::optional<RequestParser> parser_;
  LineEndCheck line_ends_;
  std::size_t line_ends_checked_ = 0;  // buffered bytes already given to line_ends_
  RequestTarget parts_;
  std::string decoded_path_;  // the request's path decoded, when it holds escapes
  url::Query query_;          // the request's query, once a handler asks for it
  ContinueState continue_ = ContinueState::not_expected;
  BodyState body_ = BodyState::untouched;
  // Where take_body puts the body: the string read_body fills, or nowhere while draining.
  std::string* body_out_ = nullptr;
  std::size_t body_limit_ = 0;
  std::size_t body_charged_ = 0;  // taken from the budget for body strings of this request
  std::size_t drained_ = 0;
  Response response_;
  std::string out_;
};

}  // namespace greeter::http

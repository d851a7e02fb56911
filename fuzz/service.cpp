// The whole service as a client and a CAS server can reach it: raw requests through the real
// connection loop, the sign-on gate, the router and its routes, with the in-memory session store
// and a stand-in validator whose answers come from the input too.
//
// The input is blocks parted by a line "%%":
//   C<read size><bytes>  one connection: the bytes the client sends, read at most <read size>
//                        (a byte; 0: all at once) at a time. "{s0}".."{s9}" stand for the
//                        session identifiers the service has issued so far, the latest first.
//   V<status>\n<body>    the stand-in validator's next answer; "V!" a transport failure. Once
//                        the answers are used up, every validation fails in transport.
//   Fyn...               for each store lookup or validation step in turn, "y": it fails.
//   S[p][l]              before any connection: a public address; the service on logout.
//
// Beyond "no crash", it checks that every reply is well-formed HTTP, that a request's identity is
// only ever a user name the validator returned for the ticket its session signed in with, and that
// a logout notice or sign-out removes the ticket it names and no other.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/cas/cas_response.hpp"
#include "backend/router.hpp"
#include "backend/routes.hpp"
#include "backend/sessions/in_memory_session_store.hpp"
#include "backend/signon/gate.hpp"
#include "backend/signon/session_cookie.hpp"
#include "fuzz/check.hpp"
#include "tests/support/in_memory_connection.hpp"
#include "url/query.hpp"
#include "url/url.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = greeter::http;
namespace sessions = greeter::sessions;
namespace signon = greeter::signon;
using greeter::fuzz::check;
using sessions::DigestBytes;
using sessions::IdentityHandle;
using sessions::StoreChange;
using sessions::StoreLookup;

constexpr std::string_view kBlockEnd = "\n%%\n";
constexpr std::string_view kCasBase = "https://cas.example.org/cas";
constexpr std::string_view kCas2Endpoint = "https://cas.example.org/cas/serviceValidate?";
constexpr std::string_view kCas1Endpoint = "https://cas.example.org/cas/validate?";

std::vector<std::string_view> split_blocks(std::string_view input) {
  std::vector<std::string_view> blocks;
  for (;;) {
    const auto end = input.find(kBlockEnd);
    blocks.push_back(input.substr(0, end));
    if (end == std::string_view::npos) return blocks;
    input.remove_prefix(end + kBlockEnd.size());
  }
}

// What the service may know of sessions, kept beside the store: which ticket each session
// signed in with, which user each ticket signed in, and the users the validator returned.
struct Model {
  std::map<DigestBytes, std::set<std::string>> users_returned;  // by ticket
  std::map<DigestBytes, std::string> live_tickets;              // the user signed in
  std::map<DigestBytes, DigestBytes> session_tickets;
  std::string store_failures;  // "y" fails the step in turn
  std::size_t step = 0;

  bool next_step_fails() { return step < store_failures.size() && store_failures[step++] == 'y'; }

  // What a lookup of the session must find, as the user signed in ("" for none), or nothing
  // when the session is bound to no ticket.
  std::optional<std::optional<std::string>> expected(const DigestBytes& session) const {
    const auto bound = session_tickets.find(session);
    if (bound == session_tickets.end()) return std::nullopt;
    const auto live = live_tickets.find(bound->second);
    if (live == live_tickets.end()) return std::optional<std::string>();
    return std::optional<std::string>(live->second);
  }
};

// The in-memory store, watched: every answer is checked against the model, and after every
// removal so is every session the model knows, so a removal takes exactly what it names.
class WatchedStore final : public sessions::SessionStore {
 public:
  explicit WatchedStore(Model& model)
      : model_(model),
        inner_(sessions::make_in_memory_session_store(
            // A clock that stands still: nothing expires during a run.
            {.now = [] { return std::chrono::steady_clock::time_point(std::chrono::hours(1)); }})) {
  }

  asio::awaitable<StoreLookup<IdentityHandle>> find_session_identity(
      sessions::SessionDigest session) override {
    if (model_.next_step_fails()) co_return StoreLookup<IdentityHandle>::failure_of("down");
    const auto found = co_await inner_->find_session_identity(session);
    check_answer(session, found);
    co_return found;
  }

  asio::awaitable<StoreChange> begin_validation(sessions::TicketDigest ticket) override {
    if (model_.next_step_fails()) co_return StoreChange::failure_of("down");
    co_return co_await inner_->begin_validation(ticket);
  }

  asio::awaitable<StoreChange> end_validation(sessions::TicketDigest ticket) override {
    co_return co_await inner_->end_validation(ticket);
  }

  asio::awaitable<StoreLookup<IdentityHandle>> sign_in_session(sessions::SessionDigest session,
                                                               sessions::TicketDigest ticket,
                                                               IdentityHandle identity) override {
    // Only a user the validator returned for this very ticket is ever signed in.
    check(identity != nullptr);
    const auto returned = model_.users_returned.find(ticket.bytes);
    check(returned != model_.users_returned.end() && returned->second.contains(identity->user));
    if (model_.next_step_fails()) co_return StoreLookup<IdentityHandle>::failure_of("down");
    // The gate binds a fresh identifier, never one a browser brought.
    check(!model_.session_tickets.contains(session.bytes));
    const std::string user = identity->user;
    auto signed_in = co_await inner_->sign_in_session(session, ticket, std::move(identity));
    check(signed_in.found());
    // Found with none: a notice for the ticket came during its validation, and the ticket
    // stays logged out.
    model_.session_tickets[session.bytes] = ticket.bytes;
    if (signed_in.value) {
      check(signed_in.value->user == user);
      model_.live_tickets[ticket.bytes] = user;
    } else {
      model_.live_tickets.erase(ticket.bytes);
    }
    co_await check_every_session();
    co_return signed_in;
  }

  asio::awaitable<StoreChange> log_out_ticket(sessions::NoticedTicket ticket) override {
    // The name, when carried, is the ticket the digest is of.
    if (!ticket.name.empty()) check(sessions::ticket_digest(ticket.name) == ticket.digest);
    ++removals_;
    const StoreChange change = co_await inner_->log_out_ticket(ticket);
    check(!change.failed());
    model_.live_tickets.erase(ticket.digest.bytes);
    co_await check_every_session();
    co_return change;
  }

  asio::awaitable<StoreChange> sign_out_session(sessions::SessionDigest session) override {
    ++removals_;
    const StoreChange change = co_await inner_->sign_out_session(session);
    check(!change.failed());
    if (const auto bound = model_.session_tickets.find(session.bytes);
        bound != model_.session_tickets.end()) {
      model_.live_tickets.erase(bound->second);
      model_.session_tickets.erase(bound);
    }
    co_await check_every_session();
    co_return change;
  }

  std::size_t removals() const { return removals_; }

 private:
  void check_answer(sessions::SessionDigest session, const StoreLookup<IdentityHandle>& found) {
    check(!found.failed());
    const auto expected = model_.expected(session.bytes);
    if (!expected) {
      check(!found.found());
      return;
    }
    // A session whose ticket was logged out finds no identity, or (signed out) no entry.
    if (!*expected) {
      check(!found.found() || found.value == nullptr);
      return;
    }
    check(found.found() && found.value != nullptr && found.value->user == **expected);
  }

  asio::awaitable<void> check_every_session() {
    for (const auto& [session, ticket] : model_.session_tickets) {
      const sessions::SessionDigest digest{session};
      check_answer(digest, co_await inner_->find_session_identity(digest));
    }
  }

  Model& model_;
  std::shared_ptr<sessions::SessionStore> inner_;
  std::size_t removals_ = 0;
};

// The validator's answers in turn; each success is noted as a user returned for its ticket.
class StandInValidator {
 public:
  explicit StandInValidator(Model& model) : model_(model) {}

  void add_answer(std::string_view block) {
    if (block.starts_with('!')) {
      answers_.push_back(std::nullopt);
      return;
    }
    const auto line_end = std::min(block.find('\n'), block.size());
    long status = 0;
    for (const char c : block.substr(0, std::min<std::size_t>(line_end, 3))) {
      if (c < '0' || c > '9') break;
      status = status * 10 + (c - '0');
    }
    answers_.push_back(greeter::http_client::FetchedResponse{
        status, std::string(block.substr(std::min(line_end + 1, block.size())))});
  }

  asio::awaitable<greeter::http_client::FetchResult> fetch(std::string url) {
    const bool cas2 = url.starts_with(kCas2Endpoint);
    check(cas2 || url.starts_with(kCas1Endpoint));
    const auto parsed = greeter::url::parse_absolute_url(url);
    check(parsed.has_value());
    const auto query = greeter::url::parse_query(parsed->raw_query);
    const auto ticket = greeter::url::first_value(query, "ticket");
    const auto service = greeter::url::first_value(query, "service");
    check(ticket && !ticket->empty() && service && !service->empty());
    check(greeter::url::parse_absolute_url(*service).has_value());

    if (answers_.empty() || !answers_.front()) {
      if (!answers_.empty()) answers_.pop_front();
      co_return greeter::http_client::FetchResult(boost::system::in_place_error, "no answer");
    }
    const greeter::http_client::FetchedResponse answer = std::move(*answers_.front());
    answers_.pop_front();
    if (answer.status == 200) {
      const auto user = cas2 ? greeter::cas::read_cas2_response(answer.body)
                             : greeter::cas::read_cas1_response(answer.body);
      if (user) model_.users_returned[sessions::ticket_digest(*ticket).bytes].insert(*user);
    }
    co_return answer;
  }

 private:
  Model& model_;
  std::deque<std::optional<greeter::http_client::FetchedResponse>> answers_;
};

// The parser holds no field value of 64 KiB or more (a redirect to a long URL has one): such a
// value is checked here, a visible byte or blank each, and shortened for the parser.
std::string with_long_values_shortened(std::string_view header) {
  constexpr std::size_t kLongestHeld = 60000;
  std::string shortened;
  while (!header.empty()) {
    const auto line_end = header.find("\r\n");
    const std::string_view line = header.substr(0, line_end + 2);
    header.remove_prefix(line.size());
    const auto colon = line.find(':');
    if (line.size() <= kLongestHeld || colon == std::string_view::npos) {
      shortened += line;
      continue;
    }
    const std::string_view value = line.substr(colon + 1, line.size() - colon - 3);
    check(std::all_of(value.begin(), value.end(),
                      [](char c) { return c == '\t' || static_cast<unsigned char>(c) >= 0x20; }));
    shortened += line.substr(0, colon + 1);
    shortened += " long\r\n";
  }
  return shortened;
}

// Reads the replies back as a client would: each a whole HTTP/1.x response. A reply to HEAD
// declares a body it does not carry; one is taken for such when what follows its header is the
// next reply or nothing, at most as many times as the service saw HEAD requests.
void check_replies(std::string_view replies, std::size_t heads) {
  while (!replies.empty()) {
    const auto header_end = replies.find("\r\n\r\n");
    check(header_end != std::string_view::npos);
    const std::string header = with_long_values_shortened(replies.substr(0, header_end + 4));
    beast::http::response_parser<beast::http::string_body> parser;
    parser.body_limit(boost::none);
    parser.header_limit(std::uint32_t{1} << 24);
    parser.eager(false);
    beast::error_code error;
    std::size_t used = parser.put(asio::buffer(header), error);
    check(!error && parser.is_header_done() && used == header.size());
    replies.remove_prefix(header_end + 4);
    const unsigned status = parser.get().result_int();
    check(status >= 100 && status <= 599);
    if (status / 100 == 1) {
      check(status == 100);
      continue;
    }
    const auto length = parser.content_length();
    if (length && *length > 0 && (replies.empty() || replies.starts_with("HTTP/1."))) {
      check(heads > 0);
      --heads;
      continue;
    }
    parser.eager(true);
    while (!parser.is_done() && !replies.empty()) {
      used = parser.put(asio::buffer(replies.data(), replies.size()), error);
      check(!error || error == beast::http::error::need_more);
      replies.remove_prefix(used);
      if (error == beast::http::error::need_more && used == 0) break;
    }
    if (!parser.is_done()) {
      // Only a body that the close ends may run to the end of the bytes.
      check(replies.empty());
      parser.put_eof(error);
      check(!error && parser.is_done());
    }
  }
}

std::string with_identifiers(std::string_view bytes, const std::vector<std::string>& issued) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes.substr(i, 2) == "{s" && i + 3 < bytes.size() && bytes[i + 3] == '}' &&
        bytes[i + 2] >= '0' && bytes[i + 2] <= '9') {
      const auto back = static_cast<std::size_t>(bytes[i + 2] - '0');
      if (back < issued.size()) {
        out += issued[issued.size() - 1 - back];
        i += 3;
        continue;
      }
    }
    out += bytes[i];
  }
  return out;
}

void note_issued(std::string_view replies, std::vector<std::string>& issued) {
  constexpr std::string_view kIssued = "\r\nSet-Cookie: _cas_session=";
  for (auto at = replies.find(kIssued); at != std::string_view::npos;
       at = replies.find(kIssued, at + 1)) {
    const std::string_view value =
        replies.substr(at + kIssued.size(), signon::kSessionIdentifierLength);
    if (value.size() == signon::kSessionIdentifierLength &&
        std::all_of(value.begin(), value.end(),
                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) {
      issued.emplace_back(value);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto blocks = split_blocks(greeter::fuzz::as_text(data, size));

  Model model;
  StandInValidator validator(model);
  signon::GateSettings settings;
  settings.cas_base_url = *greeter::url::parse_absolute_url(kCasBase);
  for (const std::string_view block : blocks) {
    if (block.starts_with('V')) validator.add_answer(block.substr(1));
    if (block.starts_with('F')) model.store_failures += block.substr(1);
    if (block.starts_with('S')) {
      if (block.find('p') != std::string_view::npos)
        settings.public_address = *greeter::url::parse_absolute_url("https://public.example:8443");
      settings.service_parameter_on_logout = block.find('l') != std::string_view::npos;
    }
  }
  auto store = std::make_shared<WatchedStore>(model);
  const signon::Gate gate(
      settings, store, [&validator](std::string url) { return validator.fetch(std::move(url)); });
  greeter::backend::Router router;
  greeter::backend::add_routes(router);

  std::size_t heads = 0;
  const http::Handler gated =
      gate.wrap([&](http::Request& request, http::Response& response,
                    signon::RequestSession& session) -> asio::awaitable<void> {
        // The identity the gate settled is the one its session's ticket signed in.
        if (session.signed_in()) {
          const auto expected =
              model.expected(sessions::session_digest(session.cookie.value).bytes);
          check(expected && *expected && **expected == session.user());
        }
        co_await router(request, response, session);
        if (response.body.starts_with("hello, ")) {
          check(session.signed_in() && response.body == "hello, " + session.user() + "\n");
        }
      });
  const http::Handler handler = [&](http::Request& request,
                                    http::Response& response) -> asio::awaitable<void> {
    if (request.method() == "HEAD") ++heads;
    const std::size_t removals = store->removals();
    co_await gated(request, response);
    // One request removes at most one thing: the ticket its notice names, or its session.
    check(store->removals() <= removals + 1);
    if (response.body == "OK\n") check(store->removals() == removals + 1);
  };

  std::vector<std::string> issued;
  for (const std::string_view block : blocks) {
    if (!block.starts_with('C') || block.size() < 2) continue;
    const std::size_t read_size = static_cast<unsigned char>(block[1]);
    const std::string requests = with_identifiers(block.substr(2), issued);
    // Reads of a few bytes each through a long input would take longer than it is worth.
    const std::size_t reads = std::max<std::size_t>(read_size == 0 ? requests.size() : read_size,
                                                    requests.size() / 4096 + 1);
    heads = 0;
    const std::string replies = greeter::testing::serve_raw_bytes(requests, reads, handler);
    check_replies(replies, heads);
    note_issued(replies, issued);
  }
  return 0;
}

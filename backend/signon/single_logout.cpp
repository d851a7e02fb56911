/*
 * Recognises a CAS logout notice among incoming requests and carries it out. The first coroutine
 * checks method and content type before it reads the body, then yields the field's value; the
 * second takes the ticket from that document, has the pending removals log it out and writes the
 * reply. Each path through the second counts one notice outcome.
 */
#include "backend/signon/single_logout.hpp"

#include "backend/cas/logout_request.hpp"
#include "backend/metrics/counters.hpp"
#include "http/responses.hpp"
#include "url/query.hpp"

#include <algorithm>

namespace greeter::signon {

boost::asio::awaitable<std::optional<std::string>> logout_notice_document(http::Request& request) {
  if (request.method() != "POST") co_return std::nullopt;
  const auto content_type = request.first_header("Content-Type");
  if (!content_type || *content_type != "application/x-www-form-urlencoded") co_return std::nullopt;

  const http::BodyResult body = co_await request.read_body(kFormBodyLimit);
  url::Query form;
  // A body that is too large or could not be read leaves the form empty, so the lookup below falls
  // through to the query.
  if (!body.too_large && !body.failed) form = url::parse_query(body.body);
  // The query's fields count after the body's. The body's is taken, not copied: it may be
  // megabytes.
  const auto field = std::find_if(form.begin(), form.end(), [](const url::QueryParameter& pair) {
    return pair.key == "logoutRequest";
  });
  std::optional<std::string> document;
  // A field in the body wins even when it is empty: "logoutRequest=" in the body with
  // "logoutRequest=x" in the query ends as nullopt.
  if (field != form.end()) {
    document = std::move(field->value);
  } else {
    document = url::first_value(request.query(), "logoutRequest");
  }
  if (!document || document->empty()) co_return std::nullopt;
  co_return document;
}

boost::asio::awaitable<void> answer_logout_notice(std::string_view document,
                                                  shares::AddressKey from,
                                                  sessions::PendingRemovals& removals,
                                                  http::Response& response) {
  using metrics::NoticeOutcome;
  const auto ticket = cas::ticket_to_log_out(document);
  if (!ticket) {
    metrics::count_notice(NoticeOutcome::rejected);
    http::write_error(response, 500, ticket.error());
    co_return;
  }
  const sessions::RemovalOutcome logged_out =
      co_await removals.log_out_ticket(sessions::noticed_ticket(*ticket), from);
  if (logged_out.change.failed()) {
    metrics::count_notice(NoticeOutcome::store_failure);
    // Notices come from anyone: the store's address stays in the log line about the outage.
    http::write_error(response, 500, "the session store is unavailable");
    co_return;
  }
  // A ticket the store did not know still gets "OK"; only the counter tells the two cases apart.
  metrics::count_notice(logged_out.change.known ? NoticeOutcome::removed : NoticeOutcome::unknown);
  response.body = "OK\n";
}

}  // namespace greeter::signon

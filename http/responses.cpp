/*
 * Fills in a Response as a redirect or an error, replacing the headers that would contradict the
 * new answer and leaving the handler's others in place.
 */
#include "http/responses.hpp"

#include "http/reply_writer.hpp"
#include "url/percent_encoding.hpp"

namespace greeter::http {

void write_redirect(const Request& request, Response& response, unsigned status,
                    std::string_view target) {
  response.remove_header("Location");
  url::append_location_escaped(response.add_header_in_place("Location"), target);
  const bool is_get = request.method() == "GET";
  // With a Content-Type already set, both it and the body stay as they are. HEAD gets the type GET
  // would have, but no body.
  if (response.find_header("Content-Type") == nullptr && (is_get || request.method() == "HEAD")) {
    response.set_header("Content-Type", "text/html; charset=utf-8");
    // A link for clients that do not follow redirects themselves.
    if (is_get) {
      response.body = "<a href=\"";
      url::append_html_escaped(response.body, target);
      response.body += "\">";
      response.body += reason_phrase(status);
      response.body += "</a>.\n\n";
    }
  }
  response.status = status;
}

void write_error(Response& response, unsigned status, std::string_view text) {
  // A length set for an earlier body would not match the text put in below.
  response.remove_header("Content-Length");
  response.set_header("Content-Type", "text/plain; charset=utf-8");
  response.set_header("X-Content-Type-Options", "nosniff");
  response.status = status;
  response.body.assign(text);
  response.body += '\n';
}

}  // namespace greeter::http

#include "http/responses.hpp"

#include "url/percent_encoding.hpp"

namespace greeter::http {

void write_redirect(const Request& request, Response& response, unsigned status,
                    std::string_view target) {
  response.set_header("Location", url::escape_location(target));
  const bool is_get = request.method() == "GET";
  if (response.find_header("Content-Type") == nullptr && (is_get || request.method() == "HEAD")) {
    response.set_header("Content-Type", "text/html; charset=utf-8");
    // A link for clients that do not follow redirects themselves.
    if (is_get) {
      response.body = "<a href=\"";
      response.body += url::html_escape(target);
      response.body += "\">";
      response.body += reason_phrase(status);
      response.body += "</a>.\n\n";
    }
  }
  response.status = status;
}

void write_error(Response& response, unsigned status, std::string_view text) {
  response.remove_header("Content-Length");
  response.set_header("Content-Type", "text/plain; charset=utf-8");
  response.set_header("X-Content-Type-Options", "nosniff");
  response.status = status;
  response.body.assign(text);
  response.body += '\n';
}

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

}  // namespace greeter::http

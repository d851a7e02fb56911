#pragma once
// The two standard answers every part of the service shares.
#include "http/message.hpp"

#include <string_view>

namespace greeter::http {

// Redirect to `target` (Location with high bytes and backslashes escaped); GET gets an HTML link.
void write_redirect(const Request& request, Response& response, unsigned status,
                    std::string_view target);

// Plain-text error: `text` and a line feed, never sniffed; header lines added before stay.
void write_error(Response& response, unsigned status, std::string_view text);

}  // namespace greeter::http

#pragma once
// One client connection served over an in-memory stream instead of a socket, for tests and
// fuzzing of the server layer: the client's bytes are all there at once and then the stream ends.
#include <cstddef>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace greeter::testing {

// Everything the server wrote back when the client sent `raw` in reads of at most `read_size`
// bytes and then closed its side. An exception that escapes the connection is rethrown.
std::string serve_raw_bytes(std::string_view raw, std::size_t read_size,
                            const http::Handler& handler);

// The replies without their Date lines, which follow the clock.
std::string without_date_lines(std::string replies);

}  // namespace greeter::testing

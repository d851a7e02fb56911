#pragma once
#include <string_view>

namespace greeter::http {

// The media type of a body whose handler named none, judged from its first 512 bytes.
std::string_view sniff_content_type(std::string_view body);

}  // namespace greeter::http

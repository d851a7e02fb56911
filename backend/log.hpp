#pragma once
#include <string_view>

namespace greeter::backend {

// One line on standard error: local date and time, the message, a line feed; one write.
void log_line(std::string_view message);

}  // namespace greeter::backend

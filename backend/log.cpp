/*
 * Assembles time stamp and message in one string before handing it over, adding a line feed only
 * where the message lacks one.
 */
#include "backend/log.hpp"

#include "platform/platform.hpp"

#include <array>
#include <chrono>
#include <ctime>
#include <string>

namespace greeter::backend {

void log_line(std::string_view message) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const std::tm local = platform::local_time(now);
  std::array<char, 32> stamp{};
  // With a four-digit year the stamp takes 20 of the 32 characters.
  const std::size_t stamp_length =
      std::strftime(stamp.data(), stamp.size(), "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp.data(), stamp_length);
  line += message;
  if (!message.ends_with('\n')) line += '\n';
  platform::write_to_standard_error(line);
}

}  // namespace greeter::backend

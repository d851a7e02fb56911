/*
 * Parses a benchmark's numeric argument strictly and measures the process's resident memory.
 */
#include "bench/bench_support.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <system_error>

namespace greeter::bench {

std::optional<long> number_argument(int argc, char** argv, long fallback, long most,
                                    int most_arguments) {
  if (argc - 1 > most_arguments) return std::nullopt;
  if (argc < 2) return fallback;
  const std::string_view text = argv[1];
  long number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // Comparing the end pointer refuses trailing text, so "12x" is not read as 12.
  if (error != std::errc() || end != text.data() + text.size() || number <= 0 || number > most) {
    return std::nullopt;
  }
  return number;
}

std::optional<long> resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long total_pages = 0;
  long resident_pages = 0;
  if (!(statm >> total_pages >> resident_pages)) return std::nullopt;
  // The kernel counts in pages, so 500 resident pages of 4096 bytes give 2048000. The total is
  // read only to reach the second field.
  return resident_pages * sysconf(_SC_PAGESIZE);
}

}  // namespace greeter::bench

// Path cleaning: the result is clean, cleaning is idempotent, a path is reported clean exactly
// when cleaning leaves it unchanged, and joining an endpoint name gives a clean path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "url/path.hpp"

using greeter::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path = greeter::fuzz::as_text(data, size);
  const std::string cleaned = greeter::url::clean_path(path);
  check(cleaned.starts_with('/'));
  check(greeter::url::is_clean_path(cleaned));
  check(greeter::url::clean_path(cleaned) == cleaned);
  check(greeter::url::is_clean_path(path) == (cleaned == path));
  check(greeter::url::is_clean_path(greeter::url::join_endpoint_path(path, "login")));
  return 0;
}

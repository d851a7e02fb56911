// A CAS 1.0 validate answer: only "yes\n<user>\n" signs anyone in, and the user is that line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/cas/cas_response.hpp"
#include "fuzz/check.hpp"

using greeter::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = greeter::fuzz::as_text(data, size);
  const auto user = greeter::cas::read_cas1_response(body);
  if (user) check(body == "yes\n" + *user + "\n");
  if (!user) check(!user.error().empty());
  return 0;
}

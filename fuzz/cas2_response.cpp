// A CAS 2.0 serviceValidate answer, as the CAS server (or whatever answers in its place) sends
// it. A success always comes from a document naming authenticationSuccess; a failure says why.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/cas/cas_response.hpp"
#include "fuzz/check.hpp"

using greeter::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = greeter::fuzz::as_text(data, size);
  const auto user = greeter::cas::read_cas2_response(body);
  if (user) check(body.find("authenticationSuccess") != std::string_view::npos);
  if (!user) check(!user.error().empty());
  return 0;
}

// A query or form body as a whole, line feeds and all (a form body is not bound to one line as a
// request target is): decoding and encoding agree.
#include <cstddef>
#include <cstdint>

#include "fuzz/check.hpp"
#include "fuzz/query_round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  greeter::fuzz::check_query_round_trip(greeter::fuzz::as_text(data, size));
  return 0;
}

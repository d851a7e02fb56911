// What a Redis sends back, through the reply reader in pieces cut where the input says: the
// same replies however the bytes are cut, each of a kind the protocol has, and what the reader
// gives up on said why.
#include <cstddef>
#include <cstdint>

#include "fuzz/check.hpp"
#include "fuzz/redis_feed.hpp"

namespace {

using greeter::fuzz::check;
using greeter::redis::Reply;

// Only arrays hold elements, and only replies with text hold text.
void check_shape(const Reply& reply) {
  if (reply.kind != Reply::Kind::array) check(reply.elements.empty());
  if (reply.kind == Reply::Kind::nil || reply.kind == Reply::Kind::array ||
      reply.kind == Reply::Kind::integer) {
    check(reply.text.empty());
  }
  if (reply.kind != Reply::Kind::integer) check(reply.integer == 0);
  for (const Reply& element : reply.elements) check_shape(element);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto read = greeter::fuzz::read_replies_checked(greeter::fuzz::as_text(data, size));
  for (const Reply& reply : read.replies) check_shape(reply);
  return 0;
}

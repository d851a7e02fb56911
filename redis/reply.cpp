/*
 * Copies a reply tree that hiredis allocated into a Reply with its own text and elements, so the
 * result keeps no pointer into the tree, which is not freed here.
 */
#include "redis/reply.hpp"

#include <hiredis/hiredis.h>

namespace greeter::redis {

Reply Reply::from_hiredis(const redisReply* reply, std::string_view why) {
  if (reply == nullptr) return failure(std::string(why));
  Reply copy;
  switch (reply->type) {
    case REDIS_REPLY_ERROR: copy.kind = Kind::error; break;
    case REDIS_REPLY_STATUS: copy.kind = Kind::status; break;
    case REDIS_REPLY_STRING: copy.kind = Kind::string; break;
    case REDIS_REPLY_INTEGER: copy.kind = Kind::integer; break;
    case REDIS_REPLY_NIL: copy.kind = Kind::nil; break;
    case REDIS_REPLY_ARRAY: copy.kind = Kind::array; break;
    default: return failure("reply of unknown type " + std::to_string(reply->type));
  }
  if (copy.kind == Kind::error || copy.kind == Kind::status || copy.kind == Kind::string) {
    // Copied by length, not up to a zero byte, so a value of 3 bytes with a zero in the middle
    // keeps all 3.
    copy.text.assign(reply->str, reply->len);
  }
  copy.integer = reply->integer;
  // hiredis bounds the nesting, so the recursion is shallow.
  for (std::size_t i = 0; copy.kind == Kind::array && i < reply->elements; ++i) {
    // A null element becomes a failed one with `why`, so the others keep their positions.
    copy.elements.push_back(from_hiredis(reply->element[i], why));
  }
  return copy;
}

}  // namespace greeter::redis

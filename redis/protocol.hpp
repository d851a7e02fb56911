#pragma once
// The Redis protocol: commands as its framing writes them, replies through hiredis's reader.
// Sockets and waiting are the connection's business.
#include "redis/reply.hpp"

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct redisReader;

namespace greeter::redis {

// The command in the Redis protocol, arguments binary-safe.
std::string format_command(std::span<const std::string_view> arguments);
// The same, appended to `out`.
void append_command(std::string& out, std::span<const std::string_view> arguments);

// A reply as hiredis's reader builds it, and the room it takes so far.
struct ReplyInProgress {
  Reply reply;
  std::size_t held = 0;
};

// Turns the bytes a server sends into replies, in order. One per connection.
class ReplyReader {
 public:
  enum class Next { reply, more_bytes_needed, broken };

  ReplyReader();
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // Takes bytes as they arrive; false when the reader could not hold them.
  bool feed(std::string_view bytes);
  // The next whole reply into `reply`; `broken` when the bytes are not the protocol or
  // one reply grew too long, with the reason in `reply.text`.
  Next next(Reply& reply);
  // Forgets everything fed, for a new connection.
  void reset();

 private:
  struct Free {
    void operator()(redisReader* reader) const;
  };
  // The reply hiredis is building, in place: declared first, as the reader frees it last.
  ReplyInProgress being_read_;
  std::unique_ptr<redisReader, Free> reader_;
};

}  // namespace greeter::redis

#pragma once
// Bytes from a Redis (or a sentinel) through the reply reader, in pieces cut where the input
// says: the input's first byte is how many of the next bytes give piece sizes in turn (0: the
// whole at once), and the rest is what the server sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "redis/protocol.hpp"

namespace greeter::fuzz {

struct RedisInput {
  std::string_view piece_sizes;
  std::string_view bytes;
};

inline RedisInput split_redis_input(std::string_view input) {
  if (input.empty()) return {};
  const std::size_t sizes =
      std::min<std::size_t>(static_cast<unsigned char>(input[0]) % 16, input.size() - 1);
  return {input.substr(1, sizes), input.substr(1 + sizes)};
}

// Every reply read, then why the reader gave up, if it did.
struct ReadReplies {
  std::vector<redis::Reply> replies;
  std::optional<std::string> broken;
};

inline ReadReplies read_replies(std::string_view bytes, std::string_view piece_sizes) {
  redis::ReplyReader reader;
  ReadReplies read;
  std::size_t turn = 0;
  while (!read.broken) {
    if (!bytes.empty()) {
      const std::size_t size =
          piece_sizes.empty()
              ? bytes.size()
              : std::max<std::size_t>(
                    1, static_cast<unsigned char>(piece_sizes[turn++ % piece_sizes.size()]));
      const std::string_view piece = bytes.substr(0, size);
      bytes.remove_prefix(piece.size());
      check(reader.feed(piece));
    }
    for (;;) {
      redis::Reply reply;
      const auto next = reader.next(reply);
      if (next == redis::ReplyReader::Next::more_bytes_needed) break;
      if (next == redis::ReplyReader::Next::broken) {
        check(reply.kind == redis::Reply::Kind::failed && !reply.text.empty());
        read.broken = reply.text;
        break;
      }
      check(reply.kind != redis::Reply::Kind::failed);
      read.replies.push_back(std::move(reply));
    }
    if (bytes.empty()) break;
  }
  return read;
}

inline bool same_reply(const redis::Reply& a, const redis::Reply& b) {
  if (a.kind != b.kind || a.text != b.text || a.integer != b.integer ||
      a.elements.size() != b.elements.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.elements.size(); ++i) {
    if (!same_reply(a.elements[i], b.elements[i])) return false;
  }
  return true;
}

// The replies are the same however the bytes were cut; returns them.
inline ReadReplies read_replies_checked(std::string_view input) {
  const RedisInput split = split_redis_input(input);
  ReadReplies cut = read_replies(split.bytes, split.piece_sizes);
  const ReadReplies whole = read_replies(split.bytes, {});
  check(cut.broken == whole.broken && cut.replies.size() == whole.replies.size());
  for (std::size_t i = 0; i < cut.replies.size(); ++i) {
    check(same_reply(cut.replies[i], whole.replies[i]));
  }
  return cut;
}

}  // namespace greeter::fuzz

#pragma once
// What Redis answered to one command, as hiredis's reader built it (see protocol.hpp).
#include <string>
#include <string_view>
#include <vector>

namespace greeter::redis {

struct Reply {
  // failed: no answer came (no connection, time limit, connection lost).
  enum class Kind { failed, error, status, string, integer, nil, array };

  Kind kind = Kind::failed;
  std::string text;  // failed: why; error, status, string: the bytes as sent
  long long integer = 0;
  std::vector<Reply> elements;

  static Reply failure(std::string why) { return {Kind::failed, std::move(why), 0, {}}; }

  bool is_status(std::string_view expected) const {
    return kind == Kind::status && text == expected;
  }
};

}  // namespace greeter::redis

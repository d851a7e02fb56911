#pragma once
// Session identifiers are bearer secrets: stores file sessions under this digest instead.
#include <array>
#include <string_view>

namespace greeter::signon {

using SessionDigest = std::array<unsigned char, 32>;

// SHA-256 of the identifier.
SessionDigest session_digest(std::string_view session_id);

}  // namespace greeter::signon

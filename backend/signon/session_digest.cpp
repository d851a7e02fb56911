/*
 * Hashes a session identifier with the platform's SHA-256 and returns the digest.
 */
#include "backend/signon/session_digest.hpp"

#include "platform/platform.hpp"

namespace greeter::signon {

SessionDigest session_digest(std::string_view session_id) {
  return platform::sha256(session_id);
}

}  // namespace greeter::signon

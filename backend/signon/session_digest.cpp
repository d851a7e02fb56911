#include "backend/signon/session_digest.hpp"

#include <openssl/sha.h>

namespace greeter::signon {

static_assert(std::tuple_size_v<SessionDigest> == SHA256_DIGEST_LENGTH);

SessionDigest session_digest(std::string_view session_id) {
  SessionDigest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(session_id.data()), session_id.size(),
         digest.data());
  return digest;
}

}  // namespace greeter::signon

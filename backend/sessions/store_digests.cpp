/*
 * Turns session identifiers and tickets into SHA-256 digests of two distinct types, which can then
 * be written as hex or hashed for table lookup.
 */
#include "backend/sessions/store_digests.hpp"

#include "platform/platform.hpp"
#include "text/text.hpp"

#include <cstring>

namespace greeter::sessions {
namespace {

// SHA-256 output is evenly spread, so its first bytes already serve as a table hash; memcpy reads
// them whatever the array's alignment.
std::size_t leading_word(const DigestBytes& bytes) {
  std::size_t word = 0;
  std::memcpy(&word, bytes.data(), sizeof word);
  return word;
}

}  // namespace

SessionDigest session_digest(std::string_view session_id) {
  return {platform::sha256(session_id)};
}

TicketDigest ticket_digest(std::string_view ticket) {
  return {platform::sha256(ticket)};
}

void append_hex(std::string& out, const DigestBytes& bytes) {
  text::append_hex(out, bytes);
}

std::size_t DigestHash::operator()(const SessionDigest& digest) const noexcept {
  return leading_word(digest.bytes);
}

std::size_t DigestHash::operator()(const TicketDigest& digest) const noexcept {
  return leading_word(digest.bytes);
}

}  // namespace greeter::sessions

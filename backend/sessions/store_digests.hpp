#pragma once
// What the session stores file sessions and tickets under: SHA-256 digests. A session
// identifier is a bearer secret, so it is never kept; a ticket comes in logout notices from
// anyone at any size, so what it makes a store hold, queue or send is these 32 bytes. Two
// types, so that neither stands in for the other.
#include <array>
#include <string>
#include <string_view>

namespace greeter::sessions {

using DigestBytes = std::array<unsigned char, 32>;

struct SessionDigest {
  DigestBytes bytes{};
  bool operator==(const SessionDigest&) const = default;
};

struct TicketDigest {
  DigestBytes bytes{};
  bool operator==(const TicketDigest&) const = default;
};

SessionDigest session_digest(std::string_view session_id);
TicketDigest ticket_digest(std::string_view ticket);

// 64 lower-case hex digits.
void append_hex(std::string& out, const DigestBytes& bytes);

// For hash tables: the digest's first bytes are as good a hash as any.
struct DigestHash {
  std::size_t operator()(const SessionDigest& digest) const noexcept;
  std::size_t operator()(const TicketDigest& digest) const noexcept;
};

}  // namespace greeter::sessions

/*
 * Counts the units held per client address in a hash map keyed by a truncated digest of the
 * address.
 */
#include "backend/shares/address_shares.hpp"

#include "platform/platform.hpp"

#include <algorithm>
#include <cstring>

namespace greeter::shares {

AddressKey address_key(std::string_view address) {
  // Half of SHA-256 still leaves no pair of addresses anyone could find that collide.
  const auto digest = platform::sha256(address);
  AddressKey key;
  std::copy_n(digest.begin(), key.bytes.size(), key.bytes.begin());
  return key;
}

std::size_t AddressShares::KeyHash::operator()(const AddressKey& key) const noexcept {
  // The key is already a digest, so its leading bytes spread well without further mixing.
  std::size_t word = 0;
  std::memcpy(&word, key.bytes.data(), sizeof word);
  return word;
}

std::size_t AddressShares::held(const AddressKey& address) const {
  const auto found = held_.find(address);
  return found == held_.end() ? 0 : found->second;
}

bool AddressShares::held_elsewhere(const AddressKey& address) const {
  // No entry stays at zero, since remove erases it, so two entries mean another address holds
  // something.
  return held_.size() > 1 || (held_.size() == 1 && !held_.contains(address));
}

void AddressShares::add(const AddressKey& address) {
  ++held_[address];
}

void AddressShares::remove(const AddressKey& address) {
  const auto found = held_.find(address);
  if (found != held_.end() && --found->second == 0) held_.erase(found);
}

}  // namespace greeter::shares

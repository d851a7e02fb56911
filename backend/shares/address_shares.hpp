#pragma once
// Each client address's share of something bounded (validations in flight, removals waiting
// for the store): how much each address holds, and whether it is at its share. The owner
// decides when shares apply (while another address asks or holds some too), so that one
// address cannot crowd out the rest, and alone may use the whole bound, as every browser
// behind one reverse proxy does. Not locked: its owner guards it with the lock of what it
// counts.
#include <array>
#include <cstddef>
#include <string_view>
#include <unordered_map>

namespace greeter::shares {

// An address by a digest of its text: fixed in size whatever the address (a header a
// proxy sets may be long), and two addresses never meet under one key.
struct AddressKey {
  std::array<unsigned char, 16> bytes{};
  bool operator==(const AddressKey&) const = default;
};

AddressKey address_key(std::string_view address);

class AddressShares {
 public:
  explicit AddressShares(std::size_t share) : share_(share) {}

  std::size_t share() const { return share_; }
  std::size_t held(const AddressKey& address) const;
  bool at_share(const AddressKey& address) const { return held(address) >= share_; }
  bool over_share(const AddressKey& address) const { return held(address) > share_; }
  // Whether an address other than this one holds something.
  bool held_elsewhere(const AddressKey& address) const;

  void add(const AddressKey& address);
  // An address that holds nothing has no entry: never more entries than units held.
  void remove(const AddressKey& address);

 private:
  struct KeyHash {
    std::size_t operator()(const AddressKey& key) const noexcept;
  };

  const std::size_t share_;
  std::unordered_map<AddressKey, std::size_t, KeyHash> held_;
};

}  // namespace greeter::shares

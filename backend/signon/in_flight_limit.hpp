#pragma once
// A bound on work in flight at once: a slot is taken before the work starts and given back
// when its holder goes, or the work is not started at all. While more than one client address
// asks, one address may take no more than its share of the slots, so that it cannot crowd out
// the rest.
#include "backend/shares/address_shares.hpp"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>

namespace greeter::signon {

class InFlightLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // One unit of work in flight; its slot is free again when it is destroyed.
  class Slot {
   public:
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

   private:
    friend class InFlightLimit;
    Slot(InFlightLimit& limit, const shares::AddressKey& address)
        : limit_(&limit), address_(address) {}
    InFlightLimit* limit_;
    shares::AddressKey address_;
  };

  // `share`: what one address may hold for `contention` after requests from two addresses
  // followed each other; by default half the bound.
  explicit InFlightLimit(std::size_t bound, std::optional<std::size_t> share = std::nullopt,
                         Clock::duration contention = std::chrono::seconds(1));

  // A slot for work on behalf of `address`, or nothing when `bound` of them are taken, or when
  // the address holds its share and another address asked a moment ago.
  std::optional<Slot> try_take(std::string_view address, Clock::time_point now = Clock::now());
  // Slots held now.
  std::size_t taken() const;

 private:
  void give_back(const shares::AddressKey& address);

  const std::size_t bound_;
  const Clock::duration contention_;
  mutable std::mutex mutex_;  // guards what follows
  std::size_t taken_ = 0;
  shares::AddressShares held_;  // slots held per address, at most `bound` entries
  std::optional<shares::AddressKey> last_address_;  // of the last request, once there was one
  Clock::time_point contended_until_{};
};

}  // namespace greeter::signon

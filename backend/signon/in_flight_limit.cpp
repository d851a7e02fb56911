#include "backend/signon/in_flight_limit.hpp"

#include <algorithm>

namespace greeter::signon {

InFlightLimit::Slot::Slot(Slot&& other) noexcept : limit_(other.limit_), address_(other.address_) {
  other.limit_ = nullptr;
}

InFlightLimit::Slot::~Slot() {
  if (limit_ != nullptr) limit_->give_back(address_);
}

InFlightLimit::InFlightLimit(std::size_t bound, std::optional<std::size_t> share,
                             Clock::duration contention)
    : bound_(bound),
      contention_(contention),
      held_(share.value_or(std::max<std::size_t>(1, bound / 2))) {}

std::optional<InFlightLimit::Slot> InFlightLimit::try_take(std::string_view address,
                                                           Clock::time_point now) {
  const shares::AddressKey key = shares::address_key(address);
  std::lock_guard lock(mutex_);
  // Two addresses within the moment: each gets its share only. One alone (every browser
  // behind one proxy) may use the whole bound, as it could before shares.
  if (last_address_ && key != *last_address_) contended_until_ = now + contention_;
  last_address_ = key;
  if (taken_ >= bound_) return std::nullopt;
  if (held_.at_share(key) && now < contended_until_) return std::nullopt;
  held_.add(key);
  ++taken_;
  return Slot(*this, key);
}

std::size_t InFlightLimit::taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

void InFlightLimit::give_back(const shares::AddressKey& address) {
  std::lock_guard lock(mutex_);
  --taken_;
  held_.remove(address);
}

}  // namespace greeter::signon

#include "backend/signon/in_flight_limit.hpp"

#include <algorithm>

namespace greeter::signon {

InFlightLimit::Slot::Slot(Slot&& other) noexcept
    : limit_(other.limit_), address_(std::move(other.address_)) {
  other.limit_ = nullptr;
}

InFlightLimit::Slot::~Slot() {
  if (limit_ != nullptr) limit_->give_back(address_);
}

InFlightLimit::InFlightLimit(std::size_t bound, std::optional<std::size_t> share,
                             Clock::duration contention)
    : bound_(bound),
      share_(share.value_or(std::max<std::size_t>(1, bound / 2))),
      contention_(contention) {}

std::optional<InFlightLimit::Slot> InFlightLimit::try_take(std::string_view address,
                                                           Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Two addresses within the moment: each gets its share only. One alone (every browser
  // behind one proxy) may use the whole bound, as it could before shares.
  if (!last_address_) {
    last_address_.emplace(address);
  } else if (address != *last_address_) {
    contended_until_ = now + contention_;
    last_address_->assign(address);
  }
  if (taken_ >= bound_) return std::nullopt;
  auto held = held_.find(address);
  if (held != held_.end() && held->second >= share_ && now < contended_until_) {
    return std::nullopt;
  }
  if (held == held_.end()) held = held_.emplace(std::string(address), 0).first;
  ++held->second;
  ++taken_;
  return Slot(*this, held->first);
}

std::size_t InFlightLimit::taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

void InFlightLimit::give_back(const std::string& address) {
  std::lock_guard lock(mutex_);
  --taken_;
  auto held = held_.find(address);
  if (held != held_.end() && --held->second == 0) held_.erase(held);
}

}  // namespace greeter::signon

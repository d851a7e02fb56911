/*
 * Keeps the count of taken slots within the bound without a lock: try_take raises it by
 * compare-and-swap, and a slot's destructor lowers it.
 */
#include "backend/signon/in_flight_limit.hpp"

namespace greeter::signon {

InFlightLimit::Slot::Slot(Slot&& other) noexcept : taken_(other.taken_) {
  other.taken_ = nullptr;
}

InFlightLimit::Slot::~Slot() {
  if (taken_ != nullptr) taken_->fetch_sub(1);
}

std::optional<InFlightLimit::Slot> InFlightLimit::try_take() {
  std::size_t taken = taken_.load();
  // A failed exchange reloads taken, so the bound is checked against the fresh count.
  do {
    if (taken >= bound_) return std::nullopt;
  } while (!taken_.compare_exchange_weak(taken, taken + 1));
  return Slot(taken_);
}

}  // namespace greeter::signon

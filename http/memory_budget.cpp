#include "http/memory_budget.hpp"

namespace greeter::http {

std::size_t default_request_memory_budget() {
  return GREETER_REQUEST_MEMORY_BUDGET;
}

bool MemoryBudget::take(std::size_t bytes) {
  std::size_t used = in_use_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ || used > limit_ - bytes) return false;
  } while (!in_use_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

void MemoryBudget::give_back(std::size_t bytes) {
  in_use_.fetch_sub(bytes, std::memory_order_relaxed);
}

}  // namespace greeter::http

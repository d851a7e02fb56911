#include "http/memory_budget.hpp"

#include "platform/platform.hpp"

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
  // Most requests have nothing to give back for their body; the count is shared by every I/O
  // thread, so a write to it costs a trip of its cache line between cores.
  if (bytes == 0) return;
  in_use_.fetch_sub(bytes, std::memory_order_relaxed);
}

std::size_t whole_page_capacity(std::size_t capacity) {
  // What an allocator keeps in front of a large block (glibc: two words), and a terminator.
  constexpr std::size_t kBlockOverhead = 2 * sizeof(std::size_t) + 1;
  constexpr std::size_t kPage = 4096;
  if (capacity < platform::kLargeBlockBytes) return capacity;
  return (capacity + kBlockOverhead + kPage - 1) / kPage * kPage - kBlockOverhead;
}

}  // namespace greeter::http

#pragma once
// What the server may hold in all for requests still arriving: their header and body bytes,
// across every connection. Without such a bound, clients that send slowly, or never finish,
// could make the process hold as much memory as they like.
#include <atomic>
#include <cstddef>

namespace greeter::http {

// 256 MiB, unless the build sets another (REQUEST_MEMORY_BUDGET).
std::size_t default_request_memory_budget();

class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes `bytes` from the budget; false, taking nothing, when that would go over it.
  bool take(std::size_t bytes);
  void give_back(std::size_t bytes);
  std::size_t in_use() const { return in_use_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> in_use_ = 0;
};

}  // namespace greeter::http

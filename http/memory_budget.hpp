#pragma once
// What the server may hold in all for requests still arriving, their header and body bytes,
// and for replies waiting for a client that does not read, across every connection. Without
// such a bound, clients that send slowly, or never read, could make the process hold as much
// memory as they like.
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

// A share of the budget held for as long as this lives, when there was room for it.
class BudgetShare {
 public:
  BudgetShare(MemoryBudget& budget, std::size_t bytes)
      : budget_(budget), bytes_(budget.take(bytes) ? bytes : 0) {}
  ~BudgetShare() { budget_.give_back(bytes_); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
  bool held() const { return bytes_ != 0; }

 private:
  MemoryBudget& budget_;
  const std::size_t bytes_;
};

// The room to ask for so that a block of at least `capacity` bytes fills its last page. Large
// blocks come from the system in whole pages, with a few bytes of the allocator's in front and a
// string's terminator behind; rounded up like this, what the budget charges is what the block
// makes resident. Smaller blocks come from the heap and keep their size.
std::size_t whole_page_capacity(std::size_t capacity);

}  // namespace greeter::http

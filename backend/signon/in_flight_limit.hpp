#pragma once
// A bound on work in flight at once: a slot is taken before the work starts and given back
// when its holder goes, or the work is not started at all.
#include <atomic>
#include <cstddef>
#include <optional>

namespace greeter::signon {

class InFlightLimit {
 public:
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
    explicit Slot(std::atomic<std::size_t>& taken) : taken_(&taken) {}
    std::atomic<std::size_t>* taken_;
  };

  explicit InFlightLimit(std::size_t bound) : bound_(bound) {}

  // A slot, or nothing when `bound` of them are taken.
  std::optional<Slot> try_take();

 private:
  const std::size_t bound_;
  std::atomic<std::size_t> taken_{0};
};

}  // namespace greeter::signon

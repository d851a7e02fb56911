#include "backend/metrics/counters.hpp"

#include "platform/thread_own.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace greeter::metrics {
namespace {

using Count = std::atomic<std::uint64_t>;

// Only the table's own thread writes a count, so an increment is a plain load and store (no
// locked instruction); atomics all the same, so that a scrape on another thread reads whole
// values.
void bump(Count& count, std::uint64_t by = 1) {
  count.store(count.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

std::uint64_t read(const Count& count) {
  return count.load(std::memory_order_relaxed);
}

template <std::size_t kBuckets>
struct Histogram {
  // The bounds in nanoseconds, so that finding the bucket compares integers.
  static constexpr std::array<std::uint64_t, kBuckets> bounds(
      const std::array<double, kBuckets>& seconds) {
    std::array<std::uint64_t, kBuckets> nanoseconds{};
    for (std::size_t i = 0; i < kBuckets; ++i) {
      nanoseconds[i] = static_cast<std::uint64_t>(seconds[i] * 1e9 + 0.5);
    }
    return nanoseconds;
  }

  void observe(const std::array<std::uint64_t, kBuckets>& bound, Clock::duration took) {
    const auto nanoseconds = static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
    std::size_t bucket = 0;
    while (bucket < kBuckets && nanoseconds > bound[bucket]) ++bucket;
    bump(buckets[bucket]);
    bump(sum_nanoseconds, nanoseconds);
  }

  void add_to(HistogramTotals<kBuckets>& totals) const {
    for (std::size_t i = 0; i <= kBuckets; ++i) {
      const std::uint64_t in_bucket = read(buckets[i]);
      totals.buckets[i] += in_bucket;
      totals.count += in_bucket;
    }
    totals.sum_seconds += static_cast<double>(read(sum_nanoseconds)) / 1e9;
  }

  std::array<Count, kBuckets + 1> buckets{};
  Count sum_nanoseconds{0};
};

constexpr auto kRequestBounds = Histogram<kRequestBuckets.size()>::bounds(kRequestBuckets);
constexpr auto kValidationBounds = Histogram<kValidationBuckets.size()>::bounds(kValidationBuckets);

// One thread's counts. Aligned so that two threads' tables never share a cache line.
struct alignas(64) Table {
  std::array<std::array<Count, 4>, 4> requests{};
  Histogram<kRequestBuckets.size()> request_duration;
  std::array<Count, 4> validations{};
  Histogram<kValidationBuckets.size()> validation_duration;
  std::array<Count, 4> notices{};
};

// Every table made. A thread that ends hands its table on to the next thread that counts, counts
// and all, so the totals never go back and the tables are as many as threads at once.
class Tables {
 public:
  Table* take() {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      Table* table = free_.back();
      free_.pop_back();
      return table;
    }
    all_.push_back(std::make_unique<Table>());
    return all_.back().get();
  }

  void give_back(Table* table) {
    std::lock_guard lock(mutex_);
    free_.push_back(table);
  }

  Totals sum() const {
    Totals totals;
    std::lock_guard lock(mutex_);
    for (const auto& table : all_) {
      for (std::size_t route = 0; route < 4; ++route) {
        for (std::size_t code = 0; code < 4; ++code) {
          totals.requests[route][code] += read(table->requests[route][code]);
        }
      }
      table->request_duration.add_to(totals.request_duration);
      table->validation_duration.add_to(totals.validation_duration);
      for (std::size_t i = 0; i < 4; ++i) {
        totals.validations[i] += read(table->validations[i]);
        totals.notices[i] += read(table->notices[i]);
      }
    }
    return totals;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Table>> all_;
  std::vector<Table*> free_;
};

// Never destroyed: threads may still end, and hand their tables back, while the process exits.
Tables& tables() {
  static Tables* const all = new Tables;
  return *all;
}

struct ThreadTable {
  ThreadTable() : table(tables().take()) {}
  ~ThreadTable() { tables().give_back(table); }
  Table* const table;
};

Table& here() {
  return *platform::thread_own<ThreadTable>().table;
}

std::atomic<bool> on = false;

std::size_t status_class(unsigned status) {
  if (status == 0) return 0;  // the server answers 200
  return std::clamp<unsigned>(status / 100, 2, 5) - 2;
}

}  // namespace

void turn_on() {
  on.store(true, std::memory_order_relaxed);
}

bool counting() {
  return on.load(std::memory_order_relaxed);
}

Clock::time_point start() {
  return counting() ? Clock::now() : Clock::time_point();
}

void count_request(Route route, unsigned status, Clock::time_point started) {
  if (!counting()) return;
  Table& table = here();
  bump(table.requests[static_cast<std::size_t>(route)][status_class(status)]);
  table.request_duration.observe(kRequestBounds, Clock::now() - started);
}

void count_validation(ValidationOutcome outcome, Clock::time_point started) {
  if (!counting()) return;
  Table& table = here();
  bump(table.validations[static_cast<std::size_t>(outcome)]);
  // Only a validation the CAS server answered has a duration worth a bucket.
  if (outcome == ValidationOutcome::success || outcome == ValidationOutcome::failure) {
    table.validation_duration.observe(kValidationBounds, Clock::now() - started);
  }
}

void count_notice(NoticeOutcome outcome) {
  if (!counting()) return;
  bump(here().notices[static_cast<std::size_t>(outcome)]);
}

Totals totals() {
  return tables().sum();
}

}  // namespace greeter::metrics

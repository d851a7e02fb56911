#include "http/thread_loads.hpp"

#include "platform/platform.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <vector>

namespace greeter::http {
namespace {

using Clock = std::chrono::steady_clock;

// Busy shares travel between threads as whole millionths, so that promises can be added up.
constexpr double kParts = 1'000'000.0;
// Shares are measured, not exact: a count that comes out a hair off a whole number is that number.
constexpr double kSlack = 1e-9;
// A thread that measured nothing for this many stretches has had no request start: it idles.
constexpr int kStaleStretches = 3;
// A busy share this high is a thread that had work waiting the whole stretch.
constexpr double kSaturated = 0.98;

std::uint32_t to_parts(double share) {
  return static_cast<std::uint32_t>(std::lround(std::clamp(share, 0.0, 4.0) * kParts));
}

std::int64_t stamp(Clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
}

}  // namespace

std::size_t thread_with_room(std::span<const ThreadView> threads, const PackingLimits& limits) {
  std::size_t least = 0;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    const ThreadView& thread = threads[i];
    if (thread.busy < limits.fill_to && thread.active < limits.most_active) return i;
    if (std::tie(thread.busy, thread.active) < std::tie(threads[least].busy, threads[least].active))
      least = i;
  }
  return least;
}

MovePlan plan_moves(std::span<const ThreadView> threads, std::size_t self,
                    const PackingLimits& limits, int idle_stretches) {
  const ThreadView& me = threads[self];
  if (me.active == 0) return {};
  const double each = me.busy / static_cast<double>(me.active);
  const bool too_busy = me.busy > limits.shed_above;
  const bool too_many = me.active > limits.most_active;
  if ((too_busy || too_many) && me.active > 1) {
    // The excess over what a thread should carry goes to the first thread with room for it,
    // or for part of it; the rest waits for the next stretch.
    std::size_t wanted = too_many ? me.active - limits.most_active : 0;
    if (too_busy) {
      const double excess = me.busy - limits.fill_to;
      wanted = std::max<std::size_t>(
          wanted,
          excess > 0 && each > 0 ? static_cast<std::size_t>(std::ceil(excess / each - kSlack)) : 1);
      // A thread that ran the whole stretch shows only that it cannot keep up, not by how much:
      // it hands on half of its connections.
      if (me.busy >= kSaturated) wanted = std::max(wanted, me.active / 2);
    }
    for (std::size_t to = 0; to < threads.size(); ++to) {
      if (to == self) continue;
      const double room = limits.fill_to - threads[to].busy;
      if (room <= 0 || threads[to].active >= limits.most_active) continue;
      const std::size_t fits =
          std::min(each > 0 ? static_cast<std::size_t>(room / each + kSlack) : me.active,
                   limits.most_active - threads[to].active);
      const std::size_t count = std::min({wanted, fits, me.active - 1});
      if (count > 0) return {count, to, each};
    }
    return {};
  }
  if (me.busy < limits.gather_below && idle_stretches >= limits.gather_after) {
    // Only ever downwards, so that two light threads never trade places.
    for (std::size_t to = 0; to < self; ++to) {
      if (threads[to].busy + me.busy <= limits.gather_to + kSlack &&
          threads[to].active + me.active <= limits.most_active) {
        return {me.active, to, each};
      }
    }
  }
  return {};
}

struct ThreadLoads::Slot {
  // Read by every thread. Busy share, active connections and time of the last measurement are
  // the owner's to write; promises come from any thread.
  std::atomic<std::uint32_t> busy_parts = 0;
  std::atomic<std::uint32_t> active = 0;
  std::atomic<std::int64_t> measured_at = 0;
  std::atomic<std::uint32_t> promised_parts = 0;
  std::atomic<std::uint32_t> promised_active = 0;
  std::atomic<std::int64_t> promised_at = 0;
  // The owner's alone, on a line of their own so its writes disturb no reader.
  struct alignas(64) Own {
    Clock::time_point stretch_start{};
    std::chrono::nanoseconds running_at_start{};
    std::size_t moves_left = 0;
    std::size_t move_to = 0;
    std::uint64_t stretch_mark = 0;  // unique among all threads' stretches
    std::size_t active = 0;          // connections that had a request in this stretch
    int idle_stretches = 0;          // in a row, below gather_below
    double smoothed_busy = 0;
  } own;
};

ThreadLoads::ThreadLoads(std::size_t threads, PackingLimits limits)
    : count_(std::max<std::size_t>(threads, 1)),
      limits_(limits),
      measured_(platform::thread_running_time().has_value()),
      slots_(std::make_unique<Slot[]>(count_)) {}

ThreadLoads::~ThreadLoads() = default;

std::span<ThreadView> ThreadLoads::view_all(Clock::time_point now) const {
  // One per thread, reused: every stretch of every thread and every accept reads them all.
  thread_local std::vector<ThreadView> views;
  views.resize(count_);
  const std::int64_t fresh_since = stamp(now) - kStaleStretches * limits_.stretch.count();
  for (std::size_t i = 0; i < count_; ++i) {
    const Slot& slot = slots_[i];
    ThreadView view;
    if (slot.measured_at.load(std::memory_order_relaxed) >= fresh_since) {
      view.busy = slot.busy_parts.load(std::memory_order_relaxed) / kParts;
      view.active = slot.active.load(std::memory_order_relaxed);
    }
    if (slot.promised_at.load(std::memory_order_relaxed) >= fresh_since) {
      view.busy += slot.promised_parts.load(std::memory_order_relaxed) / kParts;
      view.active += slot.promised_active.load(std::memory_order_relaxed);
    }
    views[i] = view;
  }
  return views;
}

std::size_t ThreadLoads::place_new_connection() {
  if (!measured_) return next_turn_.fetch_add(1, std::memory_order_relaxed) % count_;
  if (count_ == 1) return 0;
  const auto now = Clock::now();
  const std::size_t thread = thread_with_room(view_all(now), limits_);
  // Promised like a connection handed on, so that the next accepts see it.
  Slot& slot = slots_[thread];
  slot.promised_active.fetch_add(1, std::memory_order_relaxed);
  slot.promised_at.store(stamp(now), std::memory_order_relaxed);
  return thread;
}

std::size_t ThreadLoads::thread_for_arrival(std::size_t thread, LoadMark& mark) {
  if (!measured_ || count_ == 1) return thread;
  Slot::Own& own = slots_[thread].own;
  const auto now = Clock::now();
  if (now - own.stretch_start >= limits_.stretch) end_stretch(thread, now);
  if (own.moves_left > 0) {
    --own.moves_left;
    return own.move_to;
  }
  if (mark.stretch != own.stretch_mark) {
    mark.stretch = own.stretch_mark;
    ++own.active;
  }
  return thread;
}

void ThreadLoads::end_stretch(std::size_t thread, Clock::time_point now) {
  Slot& slot = slots_[thread];
  Slot::Own& own = slot.own;
  const auto running = platform::thread_running_time().value_or(own.running_at_start);
  const bool first = own.stretch_start == Clock::time_point{};
  const auto wall = now - own.stretch_start;
  const auto ran = running - own.running_at_start;
  own.stretch_start = now;
  own.running_at_start = running;
  own.moves_left = 0;
  own.stretch_mark = first ? thread + 1 : own.stretch_mark + count_;
  const std::size_t active = own.active;
  own.active = 0;
  if (first) return;

  const double measured =
      wall.count() > 0 ? std::clamp(static_cast<double>(ran.count()) / wall.count(), 0.0, 1.0) : 0;
  // One stretch's share swings with the client's bursts. A rise counts at once, since a thread
  // that cannot keep up delays every request it holds; a fall only by halves each stretch, so that
  // a passing lull moves nothing. After a pause without requests, only what comes now counts.
  const bool after_pause = wall > kStaleStretches * limits_.stretch;
  if (after_pause) own.idle_stretches = 0;
  own.smoothed_busy =
      after_pause ? measured : std::max(measured, (own.smoothed_busy + measured) / 2);
  const double busy = own.smoothed_busy;
  slot.busy_parts.store(to_parts(busy), std::memory_order_relaxed);
  slot.active.store(static_cast<std::uint32_t>(std::min<std::size_t>(active, UINT32_MAX)),
                    std::memory_order_relaxed);
  slot.measured_at.store(stamp(now), std::memory_order_relaxed);
  // What was promised here has arrived by now, or is in this measurement.
  slot.promised_parts.store(0, std::memory_order_relaxed);
  slot.promised_active.store(0, std::memory_order_relaxed);

  const std::span<ThreadView> views = view_all(now);
  views[thread] = ThreadView{busy, active};
  own.idle_stretches = busy < limits_.gather_below ? own.idle_stretches + 1 : 0;
  const MovePlan plan = plan_moves(views, thread, limits_, own.idle_stretches);
  if (plan.count == 0) return;
  own.moves_left = plan.count;
  own.move_to = plan.to;
  // Promised to the receiver at once, so that threads planning in the same stretch see it.
  Slot& receiver = slots_[plan.to];
  receiver.promised_parts.fetch_add(to_parts(plan.busy_each * static_cast<double>(plan.count)),
                                    std::memory_order_relaxed);
  receiver.promised_active.fetch_add(static_cast<std::uint32_t>(plan.count),
                                     std::memory_order_relaxed);
  receiver.promised_at.store(stamp(now), std::memory_order_relaxed);
}

}  // namespace greeter::http

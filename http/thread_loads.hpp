#pragma once
// Which I/O thread serves a connection. A thread with little to do sleeps between requests, and
// waking it for each one costs more than a small request itself, on this side and on the
// client's. So connections are gathered onto as few threads as keep up with the load, lowest
// first, and spread out again when a thread gets too busy or holds too many active connections:
// each thread measures its busy share and active connections every stretch and hands
// connections on between their requests.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace greeter::http {

// When a thread takes, keeps and hands on connections; busy shares run from 0 to 1.
struct PackingLimits {
  std::chrono::nanoseconds stretch = std::chrono::milliseconds(20);  // between measurements
  double shed_above = 0.85;   // a busier thread hands part of its connections on
  double fill_to = 0.7;       // a thread takes connections up to this share
  double gather_below = 0.3;  // a thread this idle hands all of them to a lower one...
  double gather_to = 0.55;    // ...that stays well short of shedding with them
  // Stretches in a row a thread stays that idle before it does: a thread that has just taken
  // connections measures only part of their load at first, and handing them straight back
  // would bounce them between two threads, a whole thread's worth at a time.
  int gather_after = 5;
  // Active connections a thread carries at most, whatever its busy share. When a client sends
  // a burst of requests, they wait in line on the thread, each behind all the others: the more
  // connections in the line, the longer the last one waits. A new connection counts as active
  // where it starts until that thread has measured it, so a burst of new connections, as when a
  // client opens a thousand at once, is dealt out over several threads at once.
  std::size_t most_active = 64;
};

// A thread as the plans see it: its busy share and the connections that had a request there in
// its last stretch, each with what is on its way there added. Only active connections bring it
// load: a thread may also hold thousands of idle ones, and dividing its load among them too
// would make each look weightless, so that one plan would hand on every active connection at
// once.
struct ThreadView {
  double busy = 0;
  std::size_t active = 0;
};

// Connections to hand from one thread to another, and the busy share each brings.
struct MovePlan {
  std::size_t count = 0;
  std::size_t to = 0;
  double busy_each = 0;
};

// The thread for a new connection: the first below `fill_to` and `most_active`, else the least
// busy, and of those the one with the fewest active connections.
std::size_t thread_with_room(std::span<const ThreadView> threads, const PackingLimits& limits);
// What thread `self` hands on after measuring itself, its `idle_stretches` the stretches in a
// row, this one included, it has measured below `gather_below`.
MovePlan plan_moves(std::span<const ThreadView> threads, std::size_t self,
                    const PackingLimits& limits, int idle_stretches);

// What a connection carries for the loads: the stretch it last counted as active in.
struct LoadMark {
  std::uint64_t stretch = 0;
};

// The shared record of every I/O thread's load. Where the system cannot tell a thread's running
// time, connections are dealt out in turn and stay where they start.
class ThreadLoads {
 public:
  ThreadLoads(std::size_t threads, PackingLimits limits = {});
  ~ThreadLoads();
  ThreadLoads(const ThreadLoads&) = delete;
  ThreadLoads& operator=(const ThreadLoads&) = delete;

  std::size_t threads() const { return count_; }
  // The thread a new connection starts on. Any thread.
  std::size_t place_new_connection();
  // On thread `thread`, as the next request of a waiting connection with `mark` arrives: the
  // thread to serve it on.
  std::size_t thread_for_arrival(std::size_t thread, LoadMark& mark);

 private:
  struct Slot;
  using Clock = std::chrono::steady_clock;

  void end_stretch(std::size_t thread, Clock::time_point now);
  // Every thread as the plans see it now, in storage of the calling thread's.
  std::span<ThreadView> view_all(Clock::time_point now) const;

  const std::size_t count_;
  const PackingLimits limits_;
  const bool measured_;
  std::unique_ptr<Slot[]> slots_;
  std::atomic<std::size_t> next_turn_ = 0;  // where nothing is measured
};

}  // namespace greeter::http

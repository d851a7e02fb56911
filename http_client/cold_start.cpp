#include "http_client/cold_start.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>

namespace greeter::http_client {

ColdStart::Turn ColdStart::admit(const void* waiter, const boost::asio::any_io_executor& executor,
                                 std::function<void()> release) {
  // A warm client's GETs take no lock of the process. One that reads "warm" just as the last
  // connection closes goes without leading, as it would have a moment before.
  if (!cold_.load(std::memory_order_relaxed)) return Turn::go;
  std::lock_guard lock(mutex_);
  if (!cold_.load(std::memory_order_relaxed)) return Turn::go;
  if (!leading_) {
    leading_ = true;
    return Turn::lead;
  }
  const bool known = std::any_of(waiters_.begin(), waiters_.end(),
                                 [waiter](const Waiter& each) { return each.key == waiter; });
  if (!known) waiters_.push_back({waiter, executor, std::move(release)});
  return Turn::wait;
}

void ColdStart::forget(const void* waiter) {
  std::lock_guard lock(mutex_);
  std::erase_if(waiters_, [waiter](const Waiter& each) { return each.key == waiter; });
}

void ColdStart::lead_ended(bool answered) {
  std::lock_guard lock(mutex_);
  leading_ = false;
  if (answered) cold_.store(false, std::memory_order_relaxed);
  release_all();
}

void ColdStart::session_ready() {
  if (!cold_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mutex_);
  // A connection may have been opened before the client last went cold; its session does as
  // well as the leader's.
  cold_.store(false, std::memory_order_relaxed);
  release_all();
}

void ColdStart::connection_opened() {
  std::lock_guard lock(mutex_);
  ++connections_;
}

void ColdStart::connection_closed() {
  std::lock_guard lock(mutex_);
  // The last one gone: the TLS sessions may be as old as the connections were, and the next
  // burst is a cold one again.
  if (--connections_ == 0) cold_.store(true, std::memory_order_relaxed);
}

void ColdStart::release_all() {
  // Posted under the lock: a waiter's context does not end before it has forgotten itself here.
  for (Waiter& waiter : waiters_) boost::asio::post(waiter.executor, std::move(waiter.release));
  waiters_.clear();
}

}  // namespace greeter::http_client

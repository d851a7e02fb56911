#include "backend/sessions/pending_removals.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace greeter::sessions {

PendingRemovals::PendingRemovals(std::shared_ptr<SessionStore> store,
                                 PendingRemovalSettings settings)
    : store_(std::move(store)),
      settings_(std::move(settings)),
      held_(std::max<std::size_t>(1, settings_.entry_limit / 2)) {}

boost::asio::awaitable<RemovalOutcome> PendingRemovals::log_out_ticket(NoticedTicket ticket,
                                                                       shares::AddressKey from) {
  // The first attempt carries the whole ticket where it is short; a retry the digest.
  StoreChange change = co_await store_->log_out_ticket(ticket);
  co_return co_await keep_on_failure(std::move(change),
                                     Removal{ticket.digest.bytes, from, {}, Kind::log_out_ticket});
}

boost::asio::awaitable<RemovalOutcome> PendingRemovals::sign_out_session(SessionDigest session,
                                                                         shares::AddressKey from) {
  const Removal removal{session.bytes, from, {}, Kind::sign_out_session};
  StoreChange change = co_await make(removal);
  co_return co_await keep_on_failure(std::move(change), removal);
}

std::size_t PendingRemovals::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

boost::asio::awaitable<StoreChange> PendingRemovals::make(const Removal& removal) {
  if (removal.kind == Kind::log_out_ticket)
    co_return co_await store_->log_out_ticket(NoticedTicket{TicketDigest{removal.digest}, {}});
  co_return co_await store_->sign_out_session(SessionDigest{removal.digest});
}

boost::asio::awaitable<RemovalOutcome> PendingRemovals::keep_on_failure(StoreChange change,
                                                                        Removal removal) {
  if (change.made) co_return RemovalOutcome{std::move(change), false};
  removal.expires_at = settings_.now() + settings_.lifetime;
  // Awaited in a statement of its own: GCC 12 mishandles temporaries in an expression
  // that also suspends.
  const auto executor = co_await boost::asio::this_coro::executor;
  bool start_retries = false;
  const bool kept = keep(removal, start_retries);
  if (start_retries) {
    boost::asio::co_spawn(executor, retry_until_empty(shared_from_this()),
                          [self = shared_from_this()](std::exception_ptr thrown) {
                            // Nothing in the loop throws; should it, the next failure
                            // starts it again instead of leaving the queue unserved.
                            if (thrown) {
                              std::lock_guard lock(self->mutex_);
                              self->retrying_ = false;
                            }
                          });
  }
  co_return RemovalOutcome{std::move(change), kept};
}

bool PendingRemovals::keep(Removal removal, bool& start_retries) {
  std::lock_guard lock(mutex_);
  if (held_.at_share(removal.from) && held_.held_elsewhere(removal.from)) return false;
  if (waiting_.size() >= settings_.entry_limit && !make_room_for(removal.from)) return false;
  waiting_.push_back(removal);
  held_.add(removal.from);
  start_retries = !std::exchange(retrying_, true);
  return true;
}

bool PendingRemovals::make_room_for(const shares::AddressKey& from) {
  // An address grows past its share only while it is the only one holding removals, so its
  // oldest lead the queue from then on: the one over its share is found at the front.
  const Removal& oldest = waiting_.front();
  if (oldest.from == from || !held_.over_share(oldest.from)) return false;
  held_.remove(oldest.from);
  waiting_.pop_front();
  return true;
}

std::size_t PendingRemovals::unmade() const {
  std::lock_guard lock(mutex_);
  return waiting_.size() + attempting_;
}

std::optional<PendingRemovals::Removal> PendingRemovals::take_next() {
  std::lock_guard lock(mutex_);
  auto next = take_locked();
  if (!next) retrying_ = false;
  return next;
}

std::optional<PendingRemovals::Removal> PendingRemovals::take_for_push() {
  std::lock_guard lock(mutex_);
  return take_locked();
}

std::optional<PendingRemovals::Removal> PendingRemovals::take_locked() {
  const auto now = settings_.now();
  while (!waiting_.empty()) {
    Removal next = std::move(waiting_.front());
    waiting_.pop_front();
    if (next.expires_at > now) {
      ++attempting_;
      return next;
    }
    held_.remove(next.from);
  }
  return std::nullopt;
}

void PendingRemovals::made(const Removal& removal) {
  std::lock_guard lock(mutex_);
  --attempting_;
  held_.remove(removal.from);
}

void PendingRemovals::put_back(Removal removal) {
  std::lock_guard lock(mutex_);
  --attempting_;
  waiting_.push_front(removal);
}

boost::asio::awaitable<void> PendingRemovals::retry_until_empty(
    std::shared_ptr<PendingRemovals> self) {
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  auto pause = self->settings_.first_retry_pause;
  while (auto next = self->take_next()) {
    const StoreChange change = co_await self->make(*next);
    if (change.made) {
      self->made(*next);
      pause = self->settings_.first_retry_pause;
      continue;
    }
    self->put_back(*next);
    timer.expires_after(pause);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    pause = std::min(pause * 2, self->settings_.longest_retry_pause);
  }
}

}  // namespace greeter::sessions

namespace greeter::sessions {

boost::asio::awaitable<void> PendingRemovals::push_before(
    std::chrono::steady_clock::time_point deadline) {
  // Short, as the stop waits for these, yet long enough not to hammer a store that is down.
  constexpr std::chrono::milliseconds kPushPause{100};
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto before_deadline = [deadline] { return std::chrono::steady_clock::now() < deadline; };
  for (;;) {
    // The waiting removals in turn, until one fails: the store is down, and the rest would too.
    while (before_deadline()) {
      auto next = take_for_push();
      if (!next) break;
      const StoreChange change = co_await make(*next);
      if (!change.made) {
        put_back(*next);
        break;
      }
      made(*next);
    }
    // Those the retries are trying count too: they may fail and come back.
    if (!before_deadline() || unmade() == 0) co_return;
    timer.expires_after(kPushPause);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

}  // namespace greeter::sessions

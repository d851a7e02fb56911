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
    : store_(std::move(store)), settings_(std::move(settings)) {}

boost::asio::awaitable<RemovalOutcome> PendingRemovals::log_out_ticket(NoticedTicket ticket) {
  // The first attempt carries the whole ticket where it is short; a retry the digest.
  StoreChange change = co_await store_->log_out_ticket(ticket);
  co_return co_await keep_on_failure(std::move(change),
                                     Removal{Kind::log_out_ticket, ticket.digest.bytes, {}});
}

boost::asio::awaitable<RemovalOutcome> PendingRemovals::sign_out_session(SessionDigest session) {
  const Removal removal{Kind::sign_out_session, session.bytes, {}};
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
  if (waiting_.size() >= settings_.entry_limit) return false;
  waiting_.push_back(removal);
  start_retries = !std::exchange(retrying_, true);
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
  }
  return std::nullopt;
}

void PendingRemovals::made() {
  std::lock_guard lock(mutex_);
  --attempting_;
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
      self->made();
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
      made();
    }
    // Those the retries are trying count too: they may fail and come back.
    if (!before_deadline() || unmade() == 0) co_return;
    timer.expires_after(kPushPause);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

}  // namespace greeter::sessions

#include "backend/sessions/pending_removals.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace greeter::sessions {
namespace {

// Removals made at once once the store answers. One at a time, each waits a round trip, and a
// queue that a flood filled would keep the real logouts behind it waiting for many seconds; a
// few dozen go out together in one write of the store's connection.
constexpr std::size_t kRemovalsAtOnce = 64;

}  // namespace

PendingRemovals::PendingRemovals(std::shared_ptr<SessionStore> store,
                                 PendingRemovalSettings settings)
    : store_(std::move(store)),
      settings_(std::move(settings)),
      held_(settings_.address_share.value_or(std::max<std::size_t>(1, settings_.entry_limit / 8))) {
}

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

boost::asio::awaitable<StoreChange> PendingRemovals::make(Removal removal) {
  if (removal.kind == Kind::log_out_ticket)
    co_return co_await store_->log_out_ticket(NoticedTicket{TicketDigest{removal.digest}, {}});
  co_return co_await store_->sign_out_session(SessionDigest{removal.digest});
}

boost::asio::awaitable<std::vector<StoreChange>> PendingRemovals::make_all(
    const std::vector<Removal>& removals) {
  const auto executor = co_await boost::asio::this_coro::executor;
  using Operation =
      decltype(boost::asio::co_spawn(executor, make(removals.front()), boost::asio::deferred));
  std::vector<Operation> operations;
  operations.reserve(removals.size());
  for (const Removal& removal : removals) {
    operations.push_back(boost::asio::co_spawn(executor, make(removal), boost::asio::deferred));
  }
  auto group = boost::asio::experimental::make_parallel_group(std::move(operations));
  auto done = co_await group.async_wait(boost::asio::experimental::wait_for_all(),
                                        boost::asio::use_awaitable);
  const auto& thrown = std::get<1>(done);
  std::vector<StoreChange> changes = std::move(std::get<2>(done));
  // Nothing in them throws; should one, its removal is not taken for made.
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (thrown[i]) changes[i] = StoreChange::failure_of("session store: removal failed");
  }
  co_return changes;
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
  if (held_.held_elsewhere(removal.from)) {
    if (held_.at_share(removal.from)) return false;
    drop_beyond_share();
  }
  // Those being tried count: they come back when they fail.
  if (waiting_.size() + attempting_ >= settings_.entry_limit) return false;
  waiting_.push_back(removal);
  held_.add(removal.from);
  start_retries = !std::exchange(retrying_, true);
  return true;
}

void PendingRemovals::drop_beyond_share() {
  // Only an address alone can hold more than its share, so every removal waiting is its own,
  // and the newest are at the back. Each removal is dropped once: one flood, one trim.
  while (!waiting_.empty() && held_.over_share(waiting_.back().from)) {
    held_.remove(waiting_.back().from);
    waiting_.pop_back();
  }
}

std::size_t PendingRemovals::unmade() const {
  std::lock_guard lock(mutex_);
  return waiting_.size() + attempting_;
}

std::vector<PendingRemovals::Removal> PendingRemovals::take_next(std::size_t most) {
  std::vector<Removal> next;
  std::lock_guard lock(mutex_);
  while (next.size() < most) {
    auto one = take_locked();
    if (!one) break;
    next.push_back(*one);
  }
  if (next.empty()) retrying_ = false;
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
  std::size_t at_once = 1;  // while the store fails, one removal probes it
  for (;;) {
    const std::vector<Removal> next = self->take_next(at_once);
    if (next.empty()) co_return;
    const std::vector<StoreChange> changes = co_await self->make_all(next);
    bool failed = false;
    // From the newest: those put back go to the front in their order.
    for (std::size_t i = next.size(); i-- > 0;) {
      if (changes[i].made) {
        self->made(next[i]);
      } else {
        self->put_back(next[i]);
        failed = true;
      }
    }
    if (!failed) {
      pause = self->settings_.first_retry_pause;
      at_once = kRemovalsAtOnce;
      continue;
    }
    at_once = 1;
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

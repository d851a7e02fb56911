/*
 * Wraps another session store and makes its calls fail on demand, for tests of code that must cope
 * with a broken store. Each store method packs the real call into a lambda and gives it to pass,
 * which looks at the current fault and decides whether that call runs and what the caller is told.
 * Removals that get through are also recorded under a mutex, so a test can ask which ones were
 * passed on.
 */
#include "tests/backend/faulty_store.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace greeter::testing {

void PrintTo(StoreFault fault, std::ostream* out) {
  switch (fault) {
    case StoreFault::none: *out << "None"; break;
    case StoreFault::stall: *out << "Stall"; break;
    case StoreFault::outage: *out << "Outage"; break;
    case StoreFault::cut: *out << "Cut"; break;
  }
}

FaultyStore::FaultyStore(std::shared_ptr<sessions::SessionStore> store,
                         std::chrono::milliseconds stall)
    : store_(std::move(store)), stall_(stall) {}

template <typename Result, typename Operation>
boost::asio::awaitable<Result> FaultyStore::pass(Operation operation) {
  // Read once when the coroutine starts, so changing the fault later does not affect a call
  // already under way. Outage and stall never run the operation, which leaves the store untouched.
  switch (fault_.load()) {
    case StoreFault::none: co_return co_await operation();
    case StoreFault::outage: co_return Result::failure_of("session store: connection refused");
    case StoreFault::stall: {
      const auto executor = co_await boost::asio::this_coro::executor;
      boost::asio::steady_timer timer(executor, stall_);
      // as_tuple returns the timer's error instead of throwing it, so a wait that ends early still
      // leads to the failure result.
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return Result::failure_of("session store: no answer in time");
    }
    case StoreFault::cut: {
      // Any change is made in the store although the caller sees a failure, so a retry may meet
      // its own earlier work.
      [[maybe_unused]] const Result lost =
          co_await operation();  // made, but its answer never comes
      break;
    }
  }
  co_return Result::failure_of("session store: connection lost");
}

boost::asio::awaitable<sessions::StoreLookup<sessions::IdentityHandle>>
FaultyStore::find_session_identity(sessions::SessionDigest session) {
  // The digest is captured by value because the lambda runs after this method has returned; this
  // object must outlive the awaitable.
  return pass<sessions::StoreLookup<sessions::IdentityHandle>>(
      [this, session] { return store_->find_session_identity(session); });
}

boost::asio::awaitable<sessions::StoreChange> FaultyStore::begin_validation(
    sessions::TicketDigest ticket) {
  return pass<sessions::StoreChange>([this, ticket] { return store_->begin_validation(ticket); });
}

boost::asio::awaitable<sessions::StoreChange> FaultyStore::end_validation(
    sessions::TicketDigest ticket) {
  return pass<sessions::StoreChange>([this, ticket] { return store_->end_validation(ticket); });
}

boost::asio::awaitable<sessions::StoreLookup<sessions::IdentityHandle>>
FaultyStore::sign_in_session(sessions::SessionDigest session, sessions::TicketDigest ticket,
                             sessions::IdentityHandle identity) {
  return pass<sessions::StoreLookup<sessions::IdentityHandle>>([this, session, ticket, identity] {
    return store_->sign_in_session(session, ticket, identity);
  });
}

boost::asio::awaitable<sessions::StoreChange> FaultyStore::log_out_ticket(
    sessions::NoticedTicket ticket) {
  return pass<sessions::StoreChange>([this, ticket] {
    // Noted inside the lambda, so only under none and cut, and before the store answers, so a
    // removal that the store fails is listed too.
    note_removal(ticket.digest.bytes);
    return store_->log_out_ticket(ticket);
  });
}

boost::asio::awaitable<sessions::StoreChange> FaultyStore::sign_out_session(
    sessions::SessionDigest session) {
  return pass<sessions::StoreChange>([this, session] {
    note_removal(session.bytes);
    return store_->sign_out_session(session);
  });
}

std::vector<sessions::DigestBytes> FaultyStore::removals_passed() const {
  std::lock_guard lock(mutex_);
  return removals_passed_;
}

void FaultyStore::note_removal(const sessions::DigestBytes& digest) {
  std::lock_guard lock(mutex_);
  removals_passed_.push_back(digest);
}

}  // namespace greeter::testing

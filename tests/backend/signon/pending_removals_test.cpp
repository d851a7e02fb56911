// Removals the store could not make are kept and made once it answers again, within a
// lifetime and a memory bound.
#include "backend/signon/pending_removals.hpp"
#include "backend/signon/in_memory_session_store.hpp"
#include "tests/backend/faulty_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace greeter::testing {
namespace {

using namespace std::chrono_literals;
using signon::IdentityHandle;
using signon::StoreChange;

class PendingRemovalsTest : public ::testing::Test {
 protected:
  PendingRemovalsTest()
      : memory_(std::make_shared<signon::InMemorySessionStore>()),
        store_(std::make_shared<FaultyStore>(memory_)),
        removals_(std::make_shared<signon::PendingRemovals>(
            store_, signon::PendingRemovalSettings{.lifetime = 60s,
                                                   .byte_limit = 1000,
                                                   .first_retry_pause = 10ms,
                                                   .longest_retry_pause = 40ms,
                                                   .now = [this] { return start_ + elapsed_; }})) {}

  // Runs one operation to completion, and whatever else is ready on the context.
  template <typename Operation>
  auto run(Operation operation) {
    auto result = boost::asio::co_spawn(io_, operation(), boost::asio::use_future);
    io_.restart();
    while (result.wait_for(0s) != std::future_status::ready) io_.run_one();
    return result.get();
  }

  // Lets the retries run for a while.
  void retry_for(std::chrono::milliseconds time) {
    io_.restart();
    io_.run_for(time);
  }

  void sign_in(const std::string& session_id, const std::string& ticket) {
    const auto identity = std::make_shared<const signon::ValidatedIdentity>();
    run([&] { return memory_->record_ticket(ticket, identity); });
    run([&] { return memory_->bind_session(session_id, ticket); });
  }

  bool ticket_known(const std::string& ticket) {
    return run([&] { return memory_->find_ticket(ticket); }).found();
  }

  bool session_known(const std::string& session_id) {
    return run([&] { return memory_->find_session(session_id); }).found();
  }

  boost::asio::io_context io_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration elapsed_{0};
  std::shared_ptr<signon::InMemorySessionStore> memory_;
  std::shared_ptr<FaultyStore> store_;
  std::shared_ptr<signon::PendingRemovals> removals_;
};

TEST_F(PendingRemovalsTest, RemovalsTheStoreRefusedAreMadeOnceItAnswers) {
  sign_in("session-1", "ST-1");
  sign_in("session-2", "ST-2");
  store_->set_fault(StoreFault::outage);
  const StoreChange notice = run([&] { return removals_->log_out_ticket("ST-1"); });
  EXPECT_TRUE(notice.failed());
  EXPECT_EQ(notice.failure, "session store: connection refused");
  EXPECT_TRUE(run([&] { return removals_->sign_out_session("session-2"); }).failed());
  retry_for(100ms);  // still refused: both wait
  EXPECT_EQ(removals_->waiting(), 2u);
  EXPECT_TRUE(ticket_known("ST-1"));

  store_->set_fault(StoreFault::none);
  retry_for(200ms);
  EXPECT_EQ(removals_->waiting(), 0u);
  EXPECT_FALSE(ticket_known("ST-1"));
  EXPECT_FALSE(ticket_known("ST-2"));
  EXPECT_FALSE(session_known("session-2"));
}

// Past the lifetime what it would remove has expired anyway.
TEST_F(PendingRemovalsTest, RemovalsPastTheirLifetimeAreDropped) {
  store_->set_fault(StoreFault::outage);
  run([&] { return removals_->log_out_ticket("ST-1"); });
  elapsed_ = 61s;
  retry_for(100ms);
  EXPECT_EQ(removals_->waiting(), 0u);
}

// Logout notices come from anyone: beyond the bound (1000 bytes here) the queue keeps
// nothing more, and the notice still reports the failure.
TEST_F(PendingRemovalsTest, RemovalsBeyondTheBoundAreNotKept) {
  store_->set_fault(StoreFault::outage);
  const std::string long_ticket(800, 't');
  const std::string another(100, 'u');
  EXPECT_TRUE(run([&] { return removals_->log_out_ticket(long_ticket); }).failed());
  EXPECT_EQ(removals_->waiting(), 1u);
  EXPECT_TRUE(run([&] { return removals_->log_out_ticket(another); }).failed());
  EXPECT_EQ(removals_->waiting(), 1u);
  EXPECT_TRUE(run([&] { return removals_->log_out_ticket("ST-short"); }).failed());
  EXPECT_EQ(removals_->waiting(), 2u);
}

// A cut loses the answer, not the change: making it again is harmless.
TEST_F(PendingRemovalsTest, ARemovalMadeButUnansweredIsMadeAgainHarmlessly) {
  sign_in("session-1", "ST-1");
  store_->set_fault(StoreFault::cut);
  EXPECT_TRUE(run([&] { return removals_->log_out_ticket("ST-1"); }).failed());
  EXPECT_FALSE(ticket_known("ST-1"));
  EXPECT_EQ(removals_->waiting(), 1u);
  store_->set_fault(StoreFault::none);
  retry_for(100ms);
  EXPECT_EQ(removals_->waiting(), 0u);
  EXPECT_FALSE(ticket_known("ST-1"));
}

}  // namespace
}  // namespace greeter::testing

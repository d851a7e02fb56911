// Removals the store could not make are kept and made once it answers again, within a
// lifetime, a memory bound and each client address's share of it.
#include "backend/sessions/pending_removals.hpp"
#include "backend/sessions/in_memory_session_store.hpp"
#include "tests/backend/faulty_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace greeter::testing {
namespace {

using namespace std::chrono_literals;

class PendingRemovalsTest : public ::testing::Test {
 protected:
  PendingRemovalsTest()
      : memory_(std::make_shared<sessions::InMemorySessionStore>()),
        store_(std::make_shared<FaultyStore>(memory_)),
        removals_(removals_of_at_most(2)) {}

  std::shared_ptr<sessions::PendingRemovals> removals_of_at_most(
      std::size_t entry_limit, std::optional<std::size_t> address_share = std::nullopt) {
    return std::make_shared<sessions::PendingRemovals>(
        store_, sessions::PendingRemovalSettings{.lifetime = 60s,
                                                 .entry_limit = entry_limit,
                                                 .address_share = address_share,
                                                 .first_retry_pause = 10ms,
                                                 .longest_retry_pause = 40ms,
                                                 .now = [this] { return start_ + elapsed_; }});
  }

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
    const auto identity = std::make_shared<const sessions::ValidatedIdentity>();
    run([&] {
      return memory_->sign_in_session(sessions::session_digest(session_id),
                                      sessions::ticket_digest(ticket), identity);
    });
  }

  // Found with its identity: neither logged out nor signed out.
  bool signed_in(const std::string& session_id) {
    const auto found =
        run([&] { return memory_->find_session_identity(sessions::session_digest(session_id)); });
    return found.found() && found.value;
  }

  bool session_known(const std::string& session_id) {
    return run([&] { return memory_->find_session_identity(sessions::session_digest(session_id)); })
        .found();
  }

  sessions::RemovalOutcome log_out(const std::string& ticket, std::string_view from = "a") {
    return run([&] {
      return removals_->log_out_ticket(sessions::noticed_ticket(ticket), shares::address_key(from));
    });
  }

  sessions::RemovalOutcome sign_out(const std::string& session_id, std::string_view from = "a") {
    return run([&] {
      return removals_->sign_out_session(sessions::session_digest(session_id),
                                         shares::address_key(from));
    });
  }

  boost::asio::io_context io_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration elapsed_{0};
  std::shared_ptr<sessions::InMemorySessionStore> memory_;
  std::shared_ptr<FaultyStore> store_;
  std::shared_ptr<sessions::PendingRemovals> removals_;
};

TEST_F(PendingRemovalsTest, RemovalsTheStoreRefusedAreMadeOnceItAnswers) {
  sign_in("session-1", "ST-1");
  sign_in("session-2", "ST-2");
  store_->set_fault(StoreFault::outage);
  const sessions::RemovalOutcome notice = log_out("ST-1");
  EXPECT_TRUE(notice.change.failed());
  EXPECT_EQ(notice.change.failure, "session store: connection refused");
  EXPECT_TRUE(notice.kept);
  EXPECT_TRUE(sign_out("session-2").kept);
  retry_for(100ms);  // still refused: both wait
  EXPECT_EQ(removals_->waiting(), 2u);
  EXPECT_TRUE(signed_in("session-1"));

  store_->set_fault(StoreFault::none);
  retry_for(200ms);
  EXPECT_EQ(removals_->waiting(), 0u);
  EXPECT_FALSE(signed_in("session-1"));
  EXPECT_FALSE(session_known("session-2"));
}

// Past the lifetime what it would remove has expired anyway.
TEST_F(PendingRemovalsTest, RemovalsPastTheirLifetimeAreDropped) {
  store_->set_fault(StoreFault::outage);
  log_out("ST-1");
  ASSERT_EQ(removals_->waiting(), 1u);
  elapsed_ = 61s;
  retry_for(100ms);
  EXPECT_EQ(removals_->waiting(), 0u);
}

// Every removal takes one fixed-size entry, whatever the size of its ticket: a huge one
// takes no more room than a short one. Beyond the bound (two here) the newest gives way:
// it is not kept, and says so, with the store's failure.
TEST_F(PendingRemovalsTest, RemovalsAreFixedInSizeAndTheNewestBeyondTheBoundGivesWay) {
  sign_in("session-1", "ST-1");
  store_->set_fault(StoreFault::outage);
  EXPECT_TRUE(log_out(std::string(8 * 1024 * 1024, 't')).kept);
  EXPECT_TRUE(log_out("ST-1").kept);
  EXPECT_EQ(removals_->waiting(), 2u);
  const sessions::RemovalOutcome beyond = sign_out("session-beyond");
  EXPECT_TRUE(beyond.given_way());
  EXPECT_EQ(beyond.change.failure, "session store: connection refused");
  EXPECT_EQ(removals_->waiting(), 2u);

  store_->set_fault(StoreFault::none);
  retry_for(100ms);
  EXPECT_EQ(removals_->waiting(), 0u);
  EXPECT_FALSE(signed_in("session-1"));
}

// A cut loses the answer, not the change: making it again is harmless.
TEST_F(PendingRemovalsTest, ARemovalMadeButUnansweredIsMadeAgainHarmlessly) {
  sign_in("session-1", "ST-1");
  store_->set_fault(StoreFault::cut);
  EXPECT_TRUE(log_out("ST-1").kept);
  EXPECT_FALSE(signed_in("session-1"));
  EXPECT_EQ(removals_->waiting(), 1u);
  store_->set_fault(StoreFault::none);
  retry_for(100ms);
  EXPECT_EQ(removals_->waiting(), 0u);
  EXPECT_FALSE(signed_in("session-1"));
}

// Sign-outs asked for one after another while the store is down, from client addresses
// "a", "b", ..., into a queue of 4 (each address's share: 2); then the store answers.
struct AskedRemoval {
  const char* from;
  bool kept;  // told at once
  bool made;  // in the end: false for one that gave way, at once or later
};

struct ShareCase {
  const char* name;
  std::vector<AskedRemoval> removals;
};

void PrintTo(const ShareCase& row, std::ostream* out) {
  *out << row.name;
}

class QueueShareTest : public PendingRemovalsTest,
                       public ::testing::WithParamInterface<ShareCase> {};

TEST_P(QueueShareTest, RemovalsGiveWayOnlyBeyondTheBoundOrTheAddressShare) {
  removals_ = removals_of_at_most(4, 2);
  const std::vector<AskedRemoval>& asked = GetParam().removals;
  const auto session = [](std::size_t i) { return "session-" + std::to_string(i); };
  for (std::size_t i = 0; i < asked.size(); ++i) sign_in(session(i), "ST-" + std::to_string(i));
  store_->set_fault(StoreFault::outage);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    EXPECT_EQ(sign_out(session(i), asked[i].from).kept, asked[i].kept)
        << "removal " << i << " from " << asked[i].from;
  }

  store_->set_fault(StoreFault::none);
  retry_for(200ms);
  EXPECT_EQ(removals_->unmade(), 0u);
  // Those kept to the end are made oldest first.
  std::vector<sessions::DigestBytes> made_in_order;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    if (asked[i].made) made_in_order.push_back(sessions::session_digest(session(i)).bytes);
    EXPECT_EQ(session_known(session(i)), !asked[i].made) << "removal " << i;
  }
  EXPECT_EQ(store_->removals_passed(), made_in_order);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, QueueShareTest,
    ::testing::Values(
        // Every browser behind a reverse proxy has its address: the whole queue, as without
        // shares.
        ShareCase{"OneAddressAloneMayFillTheWholeQueue",
                  {{"a", true, true},
                   {"a", true, true},
                   {"a", true, true},
                   {"a", true, true},
                   {"a", false, false}}},
        ShareCase{"AddressAtItsShareGivesWayWhileAnotherHasRemovalsWaiting",
                  {{"b", true, true},
                   {"a", true, true},
                   {"a", true, true},
                   {"a", false, false},
                   {"b", true, true}}},
        // The flood filled the queue before the real logouts came: its newest give way at
        // the first of them, down to its share, and it gets no room back meanwhile.
        ShareCase{"AddressThatFilledTheQueueAloneGivesWayToAnother",
                  {{"a", true, true},
                   {"a", true, true},
                   {"a", true, false},
                   {"a", true, false},
                   {"b", true, true},
                   {"a", false, false},
                   {"b", true, true},
                   {"b", false, false}}},
        ShareCase{"FullQueueOfAddressesWithinTheirSharesKeepsNoMore",
                  {{"a", true, true},
                   {"b", true, true},
                   {"c", true, true},
                   {"d", true, true},
                   {"e", false, false}}}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace greeter::testing

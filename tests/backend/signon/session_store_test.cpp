// The in-memory tables' expiry, with a clock the tests move.
#include "backend/signon/in_memory_session_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace greeter::signon {
namespace {

using namespace std::chrono_literals;

class SessionStoreTest : public ::testing::Test {
 protected:
  SessionStoreTest()
      : store_(InMemoryStoreSettings{
            .lifetime = 86400s, .logout_memory = 120s, .logout_marks_limit = 3, .now = [this] {
              return start_ + elapsed_;
            }}) {}

  // Runs one store operation to completion.
  template <typename Operation>
  auto run(Operation operation) {
    boost::asio::io_context context;
    auto result = boost::asio::co_spawn(context, operation(), boost::asio::use_future);
    context.run();
    return result.get();
  }

  void sign_in(const std::string& session_id, const std::string& ticket) {
    auto identity = std::make_shared<const ValidatedIdentity>(ValidatedIdentity{"user"});
    run([&] { return store_.record_ticket(ticket, identity); });
    run([&] { return store_.bind_session(session_id, ticket); });
  }

  bool signed_in(const std::string& session_id) {
    const auto ticket = run([&] { return store_.find_session(session_id); });
    return ticket.found() && run([&] { return store_.find_ticket(ticket.value); }).found();
  }

  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration elapsed_{0};
  InMemorySessionStore store_;
};

TEST_F(SessionStoreTest, BindingLastsItsLifetimeToTheSecond) {
  sign_in("session", "ST-1");
  elapsed_ = 86399s;
  EXPECT_TRUE(signed_in("session"));
  elapsed_ = 86401s;
  EXPECT_FALSE(signed_in("session"));
  EXPECT_EQ(run([&] { return store_.find_session("session"); }).outcome, StoreOutcome::absent);
  EXPECT_EQ(run([&] { return store_.find_ticket("ST-1"); }).outcome, StoreOutcome::absent);
}

TEST_F(SessionStoreTest, SigningInAgainStartsANewLifetime) {
  sign_in("session", "ST-1");
  elapsed_ = 80000s;
  sign_in("session", "ST-2");
  elapsed_ = 100000s;
  EXPECT_TRUE(signed_in("session"));
}

TEST_F(SessionStoreTest, SignInsOverManyDaysLeaveAboutOneDayInTheTables) {
  constexpr int kSignInsPerDay = 4000;
  constexpr int kDays = 5;
  const auto spacing =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(86400)) /
      kSignInsPerDay;
  for (int n = 0; n < kSignInsPerDay * kDays; ++n) {
    elapsed_ = spacing * n;
    sign_in("session-" + std::to_string(n), "ST-" + std::to_string(n));
  }
  // Every sign-in of the last day is still there; older ones are mostly gone.
  for (int n = kSignInsPerDay * (kDays - 1) + 1; n < kSignInsPerDay * kDays; n += 97) {
    EXPECT_TRUE(signed_in("session-" + std::to_string(n))) << n;
  }
  EXPECT_FALSE(signed_in("session-0"));
  EXPECT_LE(store_.session_entries(), kSignInsPerDay * 3 / 2);
  EXPECT_LE(store_.ticket_entries(), kSignInsPerDay * 3 / 2);
  EXPECT_GE(store_.session_entries(), kSignInsPerDay);
}

TEST_F(SessionStoreTest, RemovingWhatExpiredOrNeverWasIsNoError) {
  sign_in("session", "ST-1");
  elapsed_ = 90000s;
  EXPECT_TRUE(run([&] { return store_.log_out_ticket("ST-1"); }).made);
  EXPECT_TRUE(run([&] { return store_.remove_ticket("ST-unknown"); }).made);
  EXPECT_TRUE(run([&] { return store_.remove_session("session"); }).made);
  EXPECT_FALSE(signed_in("session"));
}

// A logout notice that comes before the sign-in it ends has finished (the validation was
// still under way) keeps that sign-in from recording the ticket, for a while.
TEST_F(SessionStoreTest, LoggedOutTicketIsNotRecordedUntilItsMarkExpires) {
  run([&] { return store_.log_out_ticket("ST-1"); });
  sign_in("session", "ST-1");
  EXPECT_FALSE(signed_in("session"));
  elapsed_ = 121s;
  sign_in("session", "ST-1");
  EXPECT_TRUE(signed_in("session"));
}

// Notices come from anyone: a flood of them pushes out the oldest marks, never grows
// the table past its limit (three here).
TEST_F(SessionStoreTest, LogoutMarksBeyondTheLimitPushOutTheOldest) {
  for (const char* ticket : {"ST-1", "ST-2", "ST-3", "ST-4"}) {
    run([&] { return store_.log_out_ticket(ticket); });
  }
  sign_in("oldest", "ST-1");
  sign_in("newest", "ST-4");
  EXPECT_TRUE(signed_in("oldest"));
  EXPECT_FALSE(signed_in("newest"));
}

}  // namespace
}  // namespace greeter::signon

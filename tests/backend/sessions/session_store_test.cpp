// The in-memory store: expiry with a clock the tests move, and what notices leave behind.
#include "backend/sessions/in_memory_session_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace greeter::sessions {
namespace {

using namespace std::chrono_literals;

class SessionStoreTest : public ::testing::Test {
 protected:
  SessionStoreTest()
      : store_(InMemoryStoreSettings{.lifetime = 86400s, .logout_memory = 120s, .now = [this] {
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

  void begin_validation(const std::string& ticket) {
    run([&] { return store_.begin_validation(ticket_digest(ticket)); });
  }

  // True when the sign-in signed the session in.
  bool sign_in(const std::string& session_id, const std::string& ticket) {
    auto identity = std::make_shared<const ValidatedIdentity>(ValidatedIdentity{"user"});
    begin_validation(ticket);
    const auto signed_in = run([&] {
      return store_.sign_in_session(session_digest(session_id), ticket_digest(ticket), identity);
    });
    return signed_in.found() && signed_in.value;
  }

  void log_out(const std::string& ticket) {
    run([&] { return store_.log_out_ticket(noticed_ticket(ticket)); });
  }

  StoreLookup<IdentityHandle> identity(const std::string& session_id) {
    return run([&] { return store_.find_session_identity(session_digest(session_id)); });
  }

  bool signed_in(const std::string& session_id) {
    const auto found = identity(session_id);
    return found.found() && found.value;
  }

  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration elapsed_{0};
  InMemorySessionStore store_;
};

TEST_F(SessionStoreTest, BindingLastsItsLifetimeToTheSecond) {
  ASSERT_TRUE(sign_in("session", "ST-1"));
  elapsed_ = 86399s;
  EXPECT_TRUE(signed_in("session"));
  elapsed_ = 86401s;
  EXPECT_EQ(identity("session").outcome, StoreOutcome::absent);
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
  EXPECT_EQ(store_.validation_entries(), 0u);
}

TEST_F(SessionStoreTest, RemovingWhatExpiredOrNeverWasIsNoError) {
  sign_in("session", "ST-1");
  elapsed_ = 90000s;
  log_out("ST-1");
  log_out("ST-unknown");
  EXPECT_TRUE(run([&] { return store_.sign_out_session(session_digest("session")); }).made);
  EXPECT_TRUE(run([&] { return store_.sign_out_session(session_digest("unknown")); }).made);
  EXPECT_FALSE(signed_in("session"));
}

// Found with no identity, so that the browser is told to drop its cookie.
TEST_F(SessionStoreTest, NoticeLeavesTheSessionFoundWithoutIdentity) {
  sign_in("session", "ST-1");
  log_out("ST-1");
  const auto found = identity("session");
  EXPECT_TRUE(found.found());
  EXPECT_EQ(found.value, nullptr);
}

// A notice that comes while the ticket is being validated keeps the sign-in it ends in
// from signing in, however many bogus notices come as well; and none of them leaves
// anything behind.
TEST_F(SessionStoreTest, NoticeDuringValidationWinsOverAFloodAndTheFloodLeavesNothing) {
  begin_validation("ST-real");
  EXPECT_EQ(store_.validation_entries(), 1u);
  log_out("ST-real");
  for (int n = 0; n < 200000; ++n) log_out("ST-bogus-" + std::to_string(n));
  EXPECT_EQ(store_.validation_entries(), 1u);
  EXPECT_EQ(store_.ticket_entries(), 0u);
  auto identity = std::make_shared<const ValidatedIdentity>(ValidatedIdentity{"victim"});
  const auto outcome = run([&] {
    return store_.sign_in_session(session_digest("session"), ticket_digest("ST-real"), identity);
  });
  EXPECT_TRUE(outcome.found());
  EXPECT_EQ(outcome.value, nullptr);
  EXPECT_FALSE(signed_in("session"));
  EXPECT_EQ(store_.validation_entries(), 0u);
  EXPECT_EQ(store_.ticket_entries(), 0u);
}

// Once the validation has ended, its ticket is forgotten: a later notice for it leaves no
// mark, and a validation ended without a sign-in leaves nothing either.
TEST_F(SessionStoreTest, EndedValidationsLeaveNothing) {
  begin_validation("ST-1");
  begin_validation("ST-1");  // the same ticket twice at once: the notice reaches both
  log_out("ST-1");
  run([&] { return store_.end_validation(ticket_digest("ST-1")); });
  EXPECT_EQ(store_.validation_entries(), 1u);
  auto identity = std::make_shared<const ValidatedIdentity>(ValidatedIdentity{"user"});
  EXPECT_EQ(run([&] {
              return store_.sign_in_session(session_digest("s"), ticket_digest("ST-1"), identity);
            }).value,
            nullptr);
  EXPECT_EQ(store_.validation_entries(), 0u);
  EXPECT_TRUE(sign_in("session", "ST-1"));
}

}  // namespace
}  // namespace greeter::sessions

// Signs in many browsers straight into the in-memory session store, the way the gate does
// after a successful validation (record the ticket with its identity, then bind a fresh
// session identifier to it), and prints how much resident memory each signed-in session
// costs. Going through the store directly measures the tables, not the HTTP path, and a
// million sign-ins take seconds instead of the minutes a load generator would need.
//
// Usage: session_memory_bench [sign-ins, 1..50000000; default 1000000]
// Prints "key value" lines: sessions, refused, rss_before_bytes, rss_after_bytes,
// bytes_per_session, seconds.
#include "backend/sessions/identity.hpp"
#include "backend/sessions/in_memory_session_store.hpp"
#include "backend/signon/session_cookie.hpp"
#include "bench/bench_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace {

using greeter::sessions::SessionStore;
using greeter::sessions::ValidatedIdentity;

constexpr long kDefaultSignIns = 1'000'000;
constexpr long kMostSignIns = 50'000'000;
constexpr std::size_t kTicketRandomLetters = 20;

// The count from the one optional argument; nullopt if it is not a count in range.
// Shaped like the tickets CAS servers issue: "ST-<n>-<20 random letters>-cas01".
class TicketMaker {
 public:
  std::string make(long serial) {
    std::string ticket = "ST-" + std::to_string(serial) + "-";
    for (std::size_t i = 0; i < kTicketRandomLetters; ++i) ticket += kLetters[pick_(random_)];
    ticket += "-cas01";
    return ticket;
  }

 private:
  static constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::mt19937_64 random_{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick_{0, kLetters.size() - 1};
};

struct SignInTally {
  long signed_in = 0;
  long refused = 0;  // the store declined the ticket or the binding
  bool random_source_failed = false;
  bool last_session_found = false;  // the last binding reads back to its user
};

// Runs one store operation to completion. The store's own coroutines do the work, so no
// coroutine frame is made here, where GCC 12 misreads its allocation and release as a mismatch.
template <typename Operation>
auto complete(boost::asio::io_context& io, Operation operation) {
  auto result = boost::asio::co_spawn(io, operation(), boost::asio::use_future);
  io.restart();
  io.run();
  return result.get();
}

SignInTally sign_in_many(boost::asio::io_context& io, SessionStore& store, long count) {
  SignInTally tally;
  TicketMaker tickets;
  std::string last_session;
  std::string last_user;
  for (long n = 1; n <= count; ++n) {
    const std::string ticket = tickets.make(n);
    auto session = greeter::signon::new_session_identifier();
    if (!session) {
      tally.random_source_failed = true;
      return tally;
    }
    auto identity =
        std::make_shared<const ValidatedIdentity>(ValidatedIdentity{"user" + std::to_string(n)});
    const auto session_key = greeter::sessions::session_digest(session->view());
    const auto ticket_key = greeter::sessions::ticket_digest(ticket);
    const auto bound =
        complete(io, [&] { return store.sign_in_session(session_key, ticket_key, identity); });
    if (!bound.found() || !bound.value) {
      ++tally.refused;
      continue;
    }
    ++tally.signed_in;
    last_session = session->view();
    last_user = identity->user;
  }
  // A store that dropped what it was given would look cheap; read the last one back.
  const auto last_key = greeter::sessions::session_digest(last_session);
  const auto identity = complete(io, [&] { return store.find_session_identity(last_key); });
  tally.last_session_found =
      identity.found() && identity.value && identity.value->user == last_user;
  return tally;
}

}  // namespace

int main(int argc, char** argv) {
  const auto count = greeter::bench::number_argument(argc, argv, kDefaultSignIns, kMostSignIns);
  if (!count) {
    std::fprintf(stderr, "usage: %s [sign-ins, 1..%ld]\n", argv[0], kMostSignIns);
    return 2;
  }

  boost::asio::io_context io;
  const auto store = greeter::sessions::make_in_memory_session_store();
  const auto before = greeter::bench::resident_bytes();
  if (!before) {
    std::fprintf(stderr, "cannot read /proc/self/statm\n");
    return 1;
  }

  const auto started = std::chrono::steady_clock::now();
  std::optional<SignInTally> tally;
  std::string failure;
  try {
    tally = sign_in_many(io, *store, *count);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;

  if (!tally) {
    std::fprintf(stderr, "sign-ins failed: %s\n", failure.c_str());
    return 1;
  }
  if (tally->random_source_failed) {
    std::fprintf(stderr, "the random source failed after %ld sign-ins\n", tally->signed_in);
    return 1;
  }
  if (!tally->last_session_found) {
    std::fprintf(stderr, "the last session did not read back to its user\n");
    return 1;
  }
  const auto after = greeter::bench::resident_bytes();
  if (!after) {
    std::fprintf(stderr, "cannot read /proc/self/statm\n");
    return 1;
  }

  const double per_session =
      tally->signed_in > 0 ? static_cast<double>(*after - *before) / tally->signed_in : 0.0;
  std::printf("sessions %ld\nrefused %ld\nrss_before_bytes %ld\nrss_after_bytes %ld\n",
              tally->signed_in, tally->refused, *before, *after);
  std::printf("bytes_per_session %.1f\nseconds %.2f\n", per_session, elapsed.count());
  return 0;
}

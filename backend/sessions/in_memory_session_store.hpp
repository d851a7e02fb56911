#pragma once
// Sessions in this process's memory: two tables (sessions, and the tickets not logged out),
// each in shards behind readers-writer locks of their own, held for one lookup or change,
// and the tickets being validated. Entries expire a fixed time after the sign-in that made
// them; expired entries are reclaimed a few at a time as new ones come in, so memory follows
// the sign-ins of the last lifetime without a thread of its own.
#include "backend/sessions/session_store.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace greeter::sessions {

struct InMemoryStoreSettings {
  // A browser drops the cookie after this long, so no entry is of use beyond it.
  std::chrono::seconds lifetime = kSessionLifetime;
  // How long a validation is remembered should it never be ended (its coroutine torn
  // down): at least as long as a validation may take (the service sets it from its limit).
  std::chrono::seconds logout_memory{120};
  StoreClock now = [] { return std::chrono::steady_clock::now(); };
};

class InMemorySessionStore final : public SessionStore {
 public:
  explicit InMemorySessionStore(InMemoryStoreSettings settings = {});
  ~InMemorySessionStore() override;

  // Never fail.
  boost::asio::awaitable<StoreLookup<IdentityHandle>> find_session_identity(
      SessionDigest session) override;
  boost::asio::awaitable<StoreChange> begin_validation(TicketDigest ticket) override;
  boost::asio::awaitable<StoreChange> end_validation(TicketDigest ticket) override;
  boost::asio::awaitable<StoreLookup<IdentityHandle>> sign_in_session(
      SessionDigest session, TicketDigest ticket, IdentityHandle identity) override;
  boost::asio::awaitable<StoreChange> log_out_ticket(NoticedTicket ticket) override;
  boost::asio::awaitable<StoreChange> sign_out_session(SessionDigest session) override;

  // Entries held, expired ones not yet reclaimed included.
  std::size_t session_entries() const;
  std::size_t ticket_entries() const;
  std::size_t validation_entries() const;

 private:
  struct Tables;
  InMemoryStoreSettings settings_;
  std::unique_ptr<Tables> tables_;
};

std::shared_ptr<SessionStore> make_in_memory_session_store(InMemoryStoreSettings settings = {});

}  // namespace greeter::sessions

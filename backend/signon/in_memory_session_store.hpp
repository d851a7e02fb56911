#pragma once
// The two tables in this process's memory, each behind its own readers-writer lock
// held for one lookup or change. Entries expire a fixed time after the sign-in that
// made them; expired entries are reclaimed a few at a time as new ones come in, so
// memory follows the sign-ins of the last lifetime without a thread of its own.
#include "backend/signon/session_store.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace greeter::signon {

struct InMemoryStoreSettings {
  // A browser drops the cookie after this long, so no entry is of use beyond it.
  std::chrono::seconds lifetime = kSessionLifetime;
  // How long a logged-out ticket stays refused to sign-ins still under way: at least as
  // long as a validation may take (the service sets it from its validation limit).
  std::chrono::seconds logout_memory{120};
  // Logout notices come from anyone: beyond this many marks the oldest are dropped.
  std::size_t logout_marks_limit = 100000;
  StoreClock now = [] { return std::chrono::steady_clock::now(); };
};

class InMemorySessionStore final : public SessionStore {
 public:
  explicit InMemorySessionStore(InMemoryStoreSettings settings = {});
  ~InMemorySessionStore() override;

  // Never fail.
  boost::asio::awaitable<StoreLookup<std::string>> find_session(
      std::string_view session_id) override;
  boost::asio::awaitable<StoreLookup<IdentityHandle>> find_ticket(std::string_view ticket) override;
  boost::asio::awaitable<StoreChange> record_ticket(std::string_view ticket,
                                                    IdentityHandle identity) override;
  boost::asio::awaitable<StoreChange> bind_session(std::string_view session_id,
                                                   std::string_view ticket) override;
  boost::asio::awaitable<StoreChange> log_out_ticket(std::string_view ticket) override;
  boost::asio::awaitable<StoreChange> remove_ticket(std::string_view ticket) override;
  boost::asio::awaitable<StoreChange> remove_session(std::string_view session_id) override;

  // Entries held, expired ones not yet reclaimed included.
  std::size_t session_entries() const;
  std::size_t ticket_entries() const;

 private:
  struct Tables;
  InMemoryStoreSettings settings_;
  std::unique_ptr<Tables> tables_;
};

std::shared_ptr<SessionStore> make_in_memory_session_store(InMemoryStoreSettings settings = {});

}  // namespace greeter::signon

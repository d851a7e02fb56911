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

using StoreClock = std::function<std::chrono::steady_clock::time_point()>;

struct InMemoryStoreSettings {
  // A browser drops the cookie after this long, so no entry is of use beyond it.
  std::chrono::seconds lifetime{86400};
  StoreClock now = [] { return std::chrono::steady_clock::now(); };
};

class InMemorySessionStore final : public SessionStore {
 public:
  explicit InMemorySessionStore(InMemoryStoreSettings settings = {});
  ~InMemorySessionStore() override;

  boost::asio::awaitable<std::optional<std::string>> find_session(
      std::string_view session_id) override;
  boost::asio::awaitable<IdentityHandle> find_ticket(std::string_view ticket) override;
  boost::asio::awaitable<bool> record_ticket(std::string_view ticket,
                                             IdentityHandle identity) override;
  boost::asio::awaitable<bool> bind_session(std::string_view session_id,
                                            std::string_view ticket) override;
  boost::asio::awaitable<void> remove_ticket(std::string_view ticket) override;
  boost::asio::awaitable<void> remove_session(std::string_view session_id) override;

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

#pragma once
// A session store between the gate and a real one that fails on demand the ways a shared
// store does: a stall (no answer until a time limit), an outage (refused at once) and a
// cut (the change is made but its answer is lost).
#include "backend/sessions/session_store.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

namespace greeter::testing {

enum class StoreFault { none, stall, outage, cut };
void PrintTo(StoreFault fault, std::ostream* out);

class FaultyStore final : public sessions::SessionStore {
 public:
  FaultyStore(std::shared_ptr<sessions::SessionStore> store,
              std::chrono::milliseconds stall = std::chrono::milliseconds(1000));

  void set_fault(StoreFault fault) { fault_ = fault; }
  // The digests of the removals passed on to the store, tickets' and sessions' alike, in order.
  std::vector<sessions::DigestBytes> removals_passed() const;

  boost::asio::awaitable<sessions::StoreLookup<sessions::IdentityHandle>> find_session_identity(
      sessions::SessionDigest session) override;
  boost::asio::awaitable<sessions::StoreChange> begin_validation(
      sessions::TicketDigest ticket) override;
  boost::asio::awaitable<sessions::StoreChange> end_validation(
      sessions::TicketDigest ticket) override;
  boost::asio::awaitable<sessions::StoreLookup<sessions::IdentityHandle>> sign_in_session(
      sessions::SessionDigest session, sessions::TicketDigest ticket,
      sessions::IdentityHandle identity) override;
  boost::asio::awaitable<sessions::StoreChange> log_out_ticket(
      sessions::NoticedTicket ticket) override;
  boost::asio::awaitable<sessions::StoreChange> sign_out_session(
      sessions::SessionDigest session) override;

 private:
  template <typename Result, typename Operation>
  boost::asio::awaitable<Result> pass(Operation operation);
  void note_removal(const sessions::DigestBytes& digest);

  const std::shared_ptr<sessions::SessionStore> store_;
  const std::chrono::milliseconds stall_;
  std::atomic<StoreFault> fault_{StoreFault::none};
  mutable std::mutex mutex_;  // guards what follows
  std::vector<sessions::DigestBytes> removals_passed_;
};

}  // namespace greeter::testing

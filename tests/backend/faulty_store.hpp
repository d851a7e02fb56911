#pragma once
// A session store between the gate and a real one that fails on demand the ways a shared
// store does: a stall (no answer until a time limit), an outage (refused at once) and a
// cut (the change is made but its answer is lost).
#include "backend/sessions/session_store.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>

namespace greeter::testing {

enum class StoreFault { none, stall, outage, cut };
void PrintTo(StoreFault fault, std::ostream* out);

class FaultyStore final : public sessions::SessionStore {
 public:
  FaultyStore(std::shared_ptr<sessions::SessionStore> store,
              std::chrono::milliseconds stall = std::chrono::milliseconds(1000));

  void set_fault(StoreFault fault) { fault_ = fault; }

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

  const std::shared_ptr<sessions::SessionStore> store_;
  const std::chrono::milliseconds stall_;
  std::atomic<StoreFault> fault_{StoreFault::none};
};

}  // namespace greeter::testing

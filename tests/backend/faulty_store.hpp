#pragma once
// A session store between the gate and a real one that fails on demand the ways a shared
// store does: a stall (no answer until a time limit), an outage (refused at once) and a
// cut (the change is made but its answer is lost).
#include "backend/signon/session_store.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>

namespace greeter::testing {

enum class StoreFault { none, stall, outage, cut };
void PrintTo(StoreFault fault, std::ostream* out);

class FaultyStore final : public signon::SessionStore {
 public:
  FaultyStore(std::shared_ptr<signon::SessionStore> store,
              std::chrono::milliseconds stall = std::chrono::milliseconds(1000));

  void set_fault(StoreFault fault) { fault_ = fault; }

  boost::asio::awaitable<signon::StoreLookup<std::string>> find_session(
      std::string_view session_id) override;
  boost::asio::awaitable<signon::StoreLookup<signon::IdentityHandle>> find_ticket(
      std::string_view ticket) override;
  boost::asio::awaitable<signon::StoreChange> record_ticket(
      std::string_view ticket, signon::IdentityHandle identity) override;
  boost::asio::awaitable<signon::StoreChange> bind_session(std::string_view session_id,
                                                           std::string_view ticket) override;
  boost::asio::awaitable<signon::StoreChange> log_out_ticket(std::string_view ticket) override;
  boost::asio::awaitable<signon::StoreChange> remove_ticket(std::string_view ticket) override;
  boost::asio::awaitable<signon::StoreChange> remove_session(std::string_view session_id) override;

 private:
  template <typename Result, typename Operation>
  boost::asio::awaitable<Result> pass(Operation operation);

  const std::shared_ptr<signon::SessionStore> store_;
  const std::chrono::milliseconds stall_;
  std::atomic<StoreFault> fault_{StoreFault::none};
};

}  // namespace greeter::testing

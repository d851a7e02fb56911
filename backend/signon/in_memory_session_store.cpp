#include "backend/signon/in_memory_session_store.hpp"

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace greeter::signon {
namespace {

struct TransparentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// One map and its lock; callers get copies, never references into the map.
template <typename Value>
class LockedTable {
 public:
  std::optional<Value> find(std::string_view key) const {
    std::shared_lock lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
  }
  void put(std::string_view key, Value value) {
    std::unique_lock lock(mutex_);
    entries_.insert_or_assign(std::string(key), std::move(value));
  }
  void erase(std::string_view key) {
    std::unique_lock lock(mutex_);
    const auto found = entries_.find(key);
    if (found != entries_.end()) entries_.erase(found);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Value, TransparentHash, std::equal_to<>> entries_;
};

class InMemorySessionStore final : public SessionStore {
 public:
  boost::asio::awaitable<std::optional<std::string>> find_session(
      std::string_view session_id) override {
    co_return sessions_.find(session_id);
  }
  boost::asio::awaitable<IdentityHandle> find_ticket(std::string_view ticket) override {
    co_return tickets_.find(ticket).value_or(nullptr);
  }
  boost::asio::awaitable<bool> record_ticket(std::string_view ticket,
                                             IdentityHandle identity) override {
    tickets_.put(ticket, std::move(identity));
    co_return true;
  }
  boost::asio::awaitable<bool> bind_session(std::string_view session_id,
                                            std::string_view ticket) override {
    sessions_.put(session_id, std::string(ticket));
    co_return true;
  }
  boost::asio::awaitable<void> remove_ticket(std::string_view ticket) override {
    tickets_.erase(ticket);
    co_return;
  }
  boost::asio::awaitable<void> remove_session(std::string_view session_id) override {
    sessions_.erase(session_id);
    co_return;
  }

 private:
  LockedTable<std::string> sessions_;
  LockedTable<IdentityHandle> tickets_;
};

}  // namespace

std::shared_ptr<SessionStore> make_in_memory_session_store() {
  return std::make_shared<InMemorySessionStore>();
}

}  // namespace greeter::signon

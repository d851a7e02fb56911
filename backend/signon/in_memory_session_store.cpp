#include "backend/signon/in_memory_session_store.hpp"

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace greeter::signon {
namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// Buckets looked at for expired entries on every insertion: the whole table is swept
// once per quarter of its size in insertions, so it holds little beyond one lifetime.
constexpr std::size_t kBucketsSweptPerInsertion = 4;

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
  std::optional<Value> find(std::string_view key, TimePoint now) const {
    std::shared_lock lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end() || found->second.expires_at <= now) return std::nullopt;
    return found->second.value;
  }

  void put(std::string_view key, Value value, TimePoint expires_at, TimePoint now) {
    std::unique_lock lock(mutex_);
    entries_.insert_or_assign(std::string(key), Entry{std::move(value), expires_at});
    reclaim_some(now);
  }

  void erase(std::string_view key) {
    std::unique_lock lock(mutex_);
    const auto found = entries_.find(key);
    if (found != entries_.end()) entries_.erase(found);
  }

  std::size_t size() const {
    std::shared_lock lock(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    Value value;
    TimePoint expires_at;
  };

  // Called with the lock held; a bucket holds one or two entries on average.
  void reclaim_some(TimePoint now) {
    for (std::size_t swept = 0; swept < kBucketsSweptPerInsertion; ++swept) {
      const std::size_t bucket = next_bucket_++ % entries_.bucket_count();
      expired_keys_.clear();
      for (auto entry = entries_.begin(bucket); entry != entries_.end(bucket); ++entry) {
        if (entry->second.expires_at <= now) expired_keys_.push_back(entry->first);
      }
      for (const std::string& key : expired_keys_) entries_.erase(key);
    }
  }

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Entry, TransparentHash, std::equal_to<>> entries_;
  std::size_t next_bucket_ = 0;
  std::vector<std::string> expired_keys_;
};

}  // namespace

struct InMemorySessionStore::Tables {
  LockedTable<std::string> sessions;
  LockedTable<IdentityHandle> tickets;
};

InMemorySessionStore::InMemorySessionStore(InMemoryStoreSettings settings)
    : settings_(std::move(settings)), tables_(std::make_unique<Tables>()) {}

InMemorySessionStore::~InMemorySessionStore() = default;

boost::asio::awaitable<std::optional<std::string>> InMemorySessionStore::find_session(
    std::string_view session_id) {
  co_return tables_->sessions.find(session_id, settings_.now());
}

boost::asio::awaitable<IdentityHandle> InMemorySessionStore::find_ticket(std::string_view ticket) {
  co_return tables_->tickets.find(ticket, settings_.now()).value_or(nullptr);
}

boost::asio::awaitable<bool> InMemorySessionStore::record_ticket(std::string_view ticket,
                                                                 IdentityHandle identity) {
  const TimePoint now = settings_.now();
  tables_->tickets.put(ticket, std::move(identity), now + settings_.lifetime, now);
  co_return true;
}

boost::asio::awaitable<bool> InMemorySessionStore::bind_session(std::string_view session_id,
                                                                std::string_view ticket) {
  const TimePoint now = settings_.now();
  tables_->sessions.put(session_id, std::string(ticket), now + settings_.lifetime, now);
  co_return true;
}

boost::asio::awaitable<void> InMemorySessionStore::remove_ticket(std::string_view ticket) {
  tables_->tickets.erase(ticket);
  co_return;
}

boost::asio::awaitable<void> InMemorySessionStore::remove_session(std::string_view session_id) {
  tables_->sessions.erase(session_id);
  co_return;
}

std::size_t InMemorySessionStore::session_entries() const {
  return tables_->sessions.size();
}
std::size_t InMemorySessionStore::ticket_entries() const {
  return tables_->tickets.size();
}

std::shared_ptr<SessionStore> make_in_memory_session_store(InMemoryStoreSettings settings) {
  return std::make_shared<InMemorySessionStore>(std::move(settings));
}

}  // namespace greeter::signon

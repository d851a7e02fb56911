#include "backend/signon/in_memory_session_store.hpp"

#include "backend/signon/session_digest.hpp"

#include <array>
#include <cstdint>
#include <cstring>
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

// Sessions are filed under a digest of their identifier: 16 bytes in the entry instead
// of 64 plus a copy on the heap, and the identifiers, which are secrets, are not kept.
struct SessionKey {
  std::array<std::uint64_t, 2> words{};
  bool operator==(const SessionKey&) const = default;
};

SessionKey session_key(std::string_view session_id) {
  const SessionDigest digest = session_digest(session_id);
  SessionKey key;
  std::memcpy(key.words.data(), digest.data(), sizeof key.words);
  return key;
}

// Both hashes are cheap and cannot throw, so the map keeps no copy of them per entry.
struct SessionKeyHash {
  std::size_t operator()(const SessionKey& key) const noexcept {
    return static_cast<std::size_t>(key.words[0]);
  }
};

struct TicketHash {
  std::size_t operator()(std::string_view ticket) const noexcept {
    return std::hash<std::string_view>{}(ticket);
  }
};

// One sign-in's ticket and identity, shared by the ticket table and the sessions bound
// to it; requests get the identity through an aliasing handle that keeps it alive.
struct TicketRecord {
  std::string ticket;
  ValidatedIdentity identity;
};
using RecordHandle = std::shared_ptr<const TicketRecord>;

// One map and its lock; callers get copies and handles, never references into the map.
// A key may view memory its own entry owns (the ticket inside the record).
template <typename Key, typename Hash>
class LockedTable {
 public:
  RecordHandle find(const Key& key, TimePoint now) const {
    std::shared_lock lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end() || found->second.expires_at <= now) return nullptr;
    return found->second.record;
  }

  void put(const Key& key, RecordHandle record, TimePoint expires_at, TimePoint now) {
    std::unique_lock lock(mutex_);
    // Erased first: the old entry's key may view the record it is about to lose.
    erase_locked(key);
    entries_.emplace(key, Entry{std::move(record), expires_at});
    reclaim_some(now);
  }

  void erase(const Key& key) {
    std::unique_lock lock(mutex_);
    erase_locked(key);
  }

  std::size_t size() const {
    std::shared_lock lock(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    RecordHandle record;
    TimePoint expires_at;
  };

  void erase_locked(const Key& key) {
    const auto found = entries_.find(key);
    if (found != entries_.end()) entries_.erase(found);
  }

  // Called with the lock held; a bucket holds one or two entries on average.
  void reclaim_some(TimePoint now) {
    for (std::size_t swept = 0; swept < kBucketsSweptPerInsertion; ++swept) {
      const std::size_t bucket = next_bucket_++ % entries_.bucket_count();
      expired_keys_.clear();
      for (auto entry = entries_.begin(bucket); entry != entries_.end(bucket); ++entry) {
        if (entry->second.expires_at <= now) expired_keys_.push_back(entry->first);
      }
      for (const Key& key : expired_keys_) erase_locked(key);
    }
  }

  mutable std::shared_mutex mutex_;
  std::unordered_map<Key, Entry, Hash> entries_;
  std::size_t next_bucket_ = 0;
  std::vector<Key> expired_keys_;
};

}  // namespace

struct InMemorySessionStore::Tables {
  LockedTable<SessionKey, SessionKeyHash> sessions;
  LockedTable<std::string_view, TicketHash> tickets;
};

InMemorySessionStore::InMemorySessionStore(InMemoryStoreSettings settings)
    : settings_(std::move(settings)), tables_(std::make_unique<Tables>()) {}

InMemorySessionStore::~InMemorySessionStore() = default;

boost::asio::awaitable<std::optional<std::string>> InMemorySessionStore::find_session(
    std::string_view session_id) {
  const RecordHandle record = tables_->sessions.find(session_key(session_id), settings_.now());
  if (!record) co_return std::nullopt;
  co_return record->ticket;
}

boost::asio::awaitable<IdentityHandle> InMemorySessionStore::find_ticket(std::string_view ticket) {
  RecordHandle record = tables_->tickets.find(ticket, settings_.now());
  if (!record) co_return nullptr;
  co_return IdentityHandle(record, &record->identity);
}

boost::asio::awaitable<bool> InMemorySessionStore::record_ticket(std::string_view ticket,
                                                                 IdentityHandle identity) {
  if (!identity) co_return false;
  const TimePoint now = settings_.now();
  auto record = std::make_shared<const TicketRecord>(TicketRecord{std::string(ticket), *identity});
  const std::string_view key = record->ticket;
  tables_->tickets.put(key, std::move(record), now + settings_.lifetime, now);
  co_return true;
}

boost::asio::awaitable<bool> InMemorySessionStore::bind_session(std::string_view session_id,
                                                                std::string_view ticket) {
  const TimePoint now = settings_.now();
  // The session shares the ticket's record; a ticket logged out in the meantime gets one
  // of its own, so the binding still names it and the next lookup finds it gone.
  RecordHandle record = tables_->tickets.find(ticket, now);
  if (!record) {
    record = std::make_shared<const TicketRecord>(TicketRecord{std::string(ticket), {}});
  }
  tables_->sessions.put(session_key(session_id), std::move(record), now + settings_.lifetime, now);
  co_return true;
}

boost::asio::awaitable<void> InMemorySessionStore::remove_ticket(std::string_view ticket) {
  tables_->tickets.erase(ticket);
  co_return;
}

boost::asio::awaitable<void> InMemorySessionStore::remove_session(std::string_view session_id) {
  tables_->sessions.erase(session_key(session_id));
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

#include "backend/sessions/in_memory_session_store.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace greeter::sessions {
namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// Buckets looked at for expired entries on every insertion: the whole table is swept
// once per quarter of its size in insertions, so it holds little beyond one lifetime.
constexpr std::size_t kBucketsSweptPerInsertion = 4;

// One sign-in's ticket and identity, shared by the ticket table and the sessions bound
// to it; requests get the identity through an aliasing handle that keeps it alive.
struct TicketRecord {
  TicketDigest ticket;
  ValidatedIdentity identity;
};
using RecordHandle = std::shared_ptr<const TicketRecord>;

// One map and its lock; callers get copies and handles, never references into the map.
template <typename Key>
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
    entries_.insert_or_assign(key, Entry{std::move(record), expires_at});
    reclaim_some(now);
  }

  // Whether it was there.
  bool erase(const Key& key) {
    std::unique_lock lock(mutex_);
    return erase_locked(key);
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

  bool erase_locked(const Key& key) {
    const auto found = entries_.find(key);
    if (found == entries_.end()) return false;
    entries_.erase(found);
    return true;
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
  std::unordered_map<Key, Entry, DigestHash> entries_;
  std::size_t next_bucket_ = 0;
  std::vector<Key> expired_keys_;
};

// A table split into shards by its keys' last byte, each a LockedTable with its own lock: a
// shard that grows rehashes only its own entries, and only the requests that touch it wait.
// (As one table, 500,000 sessions held the lock for tens of milliseconds per rehash: warm
// sign-ins on 8 cores had a p99 of 41-150 ms in a new process's first seconds, and 1.7 ms
// once the table had grown.) Keys are SHA-256 digests, so the shards fill evenly.
template <typename Key>
class ShardedTable {
 public:
  RecordHandle find(const Key& key, TimePoint now) const {
    return shards_[shard_of(key)].find(key, now);
  }

  void put(const Key& key, RecordHandle record, TimePoint expires_at, TimePoint now) {
    shards_[shard_of(key)].put(key, std::move(record), expires_at, now);
  }

  bool erase(const Key& key) { return shards_[shard_of(key)].erase(key); }

  std::size_t size() const {
    std::size_t total = 0;
    for (const LockedTable<Key>& each : shards_) total += each.size();
    return total;
  }

 private:
  static constexpr std::size_t kShards = 64;

  static std::size_t shard_of(const Key& key) { return key.bytes.back() % kShards; }

  std::array<LockedTable<Key>, kShards> shards_;
};

// The tickets being validated, and whether a logout notice came for one meanwhile. Held
// only while a validation runs, so it is no bigger than the validations in flight: a
// notice for any other ticket leaves nothing here.
class Validations {
 public:
  void begin(TicketDigest ticket, TimePoint forget_at, TimePoint now) {
    std::lock_guard lock(mutex_);
    // Validations are always ended; this only keeps one torn down unended from staying.
    if (running_.size() >= swept_at_) {
      std::erase_if(running_, [now](const auto& entry) { return entry.second.forget_at <= now; });
      swept_at_ = std::max<std::size_t>(kFirstSweep, 2 * running_.size());
    }
    Running& running = running_[ticket];
    ++running.count;
    running.forget_at = forget_at;
  }

  // True when a notice came for the ticket while it was being validated.
  bool end(TicketDigest ticket) {
    std::lock_guard lock(mutex_);
    const auto found = running_.find(ticket);
    if (found == running_.end()) return false;
    const bool logged_out = found->second.logged_out;
    if (--found->second.count == 0) running_.erase(found);
    return logged_out;
  }

  void log_out(TicketDigest ticket) {
    std::lock_guard lock(mutex_);
    if (const auto found = running_.find(ticket); found != running_.end())
      found->second.logged_out = true;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return running_.size();
  }

 private:
  static constexpr std::size_t kFirstSweep = 1024;
  struct Running {
    std::size_t count = 0;  // the same ticket may be validated twice at once
    bool logged_out = false;
    TimePoint forget_at;
  };
  mutable std::mutex mutex_;
  std::unordered_map<TicketDigest, Running, DigestHash> running_;
  std::size_t swept_at_ = kFirstSweep;
};

}  // namespace

struct InMemorySessionStore::Tables {
  ShardedTable<SessionDigest> sessions;
  ShardedTable<TicketDigest> tickets;
  Validations validations;
};

InMemorySessionStore::InMemorySessionStore(InMemoryStoreSettings settings)
    : settings_(std::move(settings)), tables_(std::make_unique<Tables>()) {}

InMemorySessionStore::~InMemorySessionStore() = default;

boost::asio::awaitable<StoreLookup<IdentityHandle>> InMemorySessionStore::find_session_identity(
    SessionDigest session) {
  const TimePoint now = settings_.now();
  const RecordHandle bound = tables_->sessions.find(session, now);
  if (!bound) co_return StoreLookup<IdentityHandle>::none();
  RecordHandle record = tables_->tickets.find(bound->ticket, now);
  // The ticket was logged out.
  if (!record) co_return StoreLookup<IdentityHandle>::of(nullptr);
  co_return StoreLookup<IdentityHandle>::of(IdentityHandle(record, &record->identity));
}

boost::asio::awaitable<StoreChange> InMemorySessionStore::begin_validation(TicketDigest ticket) {
  const TimePoint now = settings_.now();
  tables_->validations.begin(ticket, now + settings_.logout_memory, now);
  co_return StoreChange{};
}

boost::asio::awaitable<StoreChange> InMemorySessionStore::end_validation(TicketDigest ticket) {
  tables_->validations.end(ticket);
  co_return StoreChange{};
}

boost::asio::awaitable<StoreLookup<IdentityHandle>> InMemorySessionStore::sign_in_session(
    SessionDigest session, TicketDigest ticket, IdentityHandle identity) {
  if (!identity) co_return StoreLookup<IdentityHandle>::failure_of("no identity to record");
  const TimePoint now = settings_.now();
  auto record = std::make_shared<const TicketRecord>(TicketRecord{ticket, *identity});
  tables_->tickets.put(ticket, record, now + settings_.lifetime, now);
  tables_->sessions.put(session, record, now + settings_.lifetime, now);
  // Looked at after recording: a notice that came before this point is seen here, and one
  // after it removes what was just recorded. Either way the ticket does not stay.
  if (tables_->validations.end(ticket)) {
    tables_->tickets.erase(ticket);
    co_return StoreLookup<IdentityHandle>::of(nullptr);
  }
  co_return StoreLookup<IdentityHandle>::of(IdentityHandle(record, &record->identity));
}

boost::asio::awaitable<StoreChange> InMemorySessionStore::log_out_ticket(NoticedTicket ticket) {
  // Noted before removing, the order sign_in_session relies on.
  tables_->validations.log_out(ticket.digest);
  StoreChange change;
  change.known = tables_->tickets.erase(ticket.digest);
  co_return change;
}

boost::asio::awaitable<StoreChange> InMemorySessionStore::sign_out_session(SessionDigest session) {
  if (const RecordHandle bound = tables_->sessions.find(session, settings_.now()))
    tables_->tickets.erase(bound->ticket);
  tables_->sessions.erase(session);
  co_return StoreChange{};
}

std::size_t InMemorySessionStore::session_entries() const {
  return tables_->sessions.size();
}
std::size_t InMemorySessionStore::ticket_entries() const {
  return tables_->tickets.size();
}
std::size_t InMemorySessionStore::validation_entries() const {
  return tables_->validations.size();
}

std::shared_ptr<SessionStore> make_in_memory_session_store(InMemoryStoreSettings settings) {
  return std::make_shared<InMemorySessionStore>(std::move(settings));
}

}  // namespace greeter::sessions

#include "backend/signon/in_memory_session_store.hpp"

#include "backend/signon/session_digest.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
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

// Sessions (and logout marks) are filed under a digest of their identifier (ticket): 16
// bytes in the entry instead of 64 plus a copy on the heap, and the identifiers, which
// are secrets, are not kept.
struct DigestKey {
  std::array<std::uint64_t, 2> words{};
  bool operator==(const DigestKey&) const = default;
};

DigestKey digest_key(std::string_view text) {
  const SessionDigest digest = session_digest(text);
  DigestKey key;
  std::memcpy(key.words.data(), digest.data(), sizeof key.words);
  return key;
}

// Both hashes are cheap and cannot throw, so the map keeps no copy of them per entry.
struct DigestKeyHash {
  std::size_t operator()(const DigestKey& key) const noexcept {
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

// Tickets logged out lately, filed under a digest so that a notice naming a huge ticket
// costs no more than any other. Held in arrival order within a fixed count: logout
// notices come from anyone, so a flood of them pushes out the oldest marks rather than
// growing the table.
class LogoutMarks {
 public:
  explicit LogoutMarks(std::size_t limit) : limit_(limit) {}

  void mark(std::string_view ticket, TimePoint expires_at, TimePoint now) {
    const DigestKey key = digest_key(ticket);
    std::unique_lock lock(mutex_);
    while (!order_.empty() && (order_.front().expires_at <= now || order_.size() >= limit_)) {
      forget_oldest_locked();
    }
    marks_[key] = expires_at;
    order_.push_back(Mark{key, expires_at});
  }

  bool marked(std::string_view ticket, TimePoint now) const {
    const DigestKey key = digest_key(ticket);
    std::shared_lock lock(mutex_);
    const auto found = marks_.find(key);
    return found != marks_.end() && found->second > now;
  }

 private:
  struct Mark {
    DigestKey key;
    TimePoint expires_at;
  };

  // A ticket marked again has a later entry of its own: the older one leaves the map
  // only when it is that later one.
  void forget_oldest_locked() {
    const Mark oldest = order_.front();
    order_.pop_front();
    const auto found = marks_.find(oldest.key);
    if (found != marks_.end() && found->second == oldest.expires_at) marks_.erase(found);
  }

  const std::size_t limit_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<DigestKey, TimePoint, DigestKeyHash> marks_;
  std::deque<Mark> order_;
};

}  // namespace

struct InMemorySessionStore::Tables {
  explicit Tables(std::size_t logout_marks_limit) : logged_out(logout_marks_limit) {}

  LockedTable<DigestKey, DigestKeyHash> sessions;
  LockedTable<std::string_view, TicketHash> tickets;
  LogoutMarks logged_out;
};

InMemorySessionStore::InMemorySessionStore(InMemoryStoreSettings settings)
    : settings_(std::move(settings)),
      tables_(std::make_unique<Tables>(std::max<std::size_t>(1, settings_.logout_marks_limit))) {}

InMemorySessionStore::~InMemorySessionStore() = default;

boost::asio::awaitable<StoreLookup<std::string>> InMemorySessionStore::find_session(
    std::string_view session_id) {
  const RecordHandle record = tables_->sessions.find(digest_key(session_id), settings_.now());
  if (!record) co_return StoreLookup<std::string>::none();
  co_return StoreLookup<std::string>::of(record->ticket);
}

boost::asio::awaitable<StoreLookup<IdentityHandle>> InMemorySessionStore::find_ticket(
    std::string_view ticket) {
  RecordHandle record = tables_->tickets.find(ticket, settings_.now());
  if (!record) co_return StoreLookup<IdentityHandle>::none();
  co_return StoreLookup<IdentityHandle>::of(IdentityHandle(record, &record->identity));
}

boost::asio::awaitable<StoreChange> InMemorySessionStore::record_ticket(std::string_view ticket,
                                                                        IdentityHandle identity) {
  if (!identity) co_return StoreChange::failure_of("no identity to record");
  const TimePoint now = settings_.now();
  auto record = std::make_shared<const TicketRecord>(TicketRecord{std::string(ticket), *identity});
  const std::string_view key = record->ticket;
  tables_->tickets.put(key, std::move(record), now + settings_.lifetime, now);
  // Looked at after recording: a logout marked before this point is seen here, and one
  // marked after it removes what was just recorded. Either way the ticket does not stay.
  if (tables_->logged_out.marked(ticket, now)) tables_->tickets.erase(ticket);
  co_return StoreChange{};
}

boost::asio::awaitable<StoreChange> InMemorySessionStore::bind_session(std::string_view session_id,
                                                                       std::string_view ticket) {
  const TimePoint now = settings_.now();
  // The session shares the ticket's record; a ticket logged out in the meantime gets one
  // of its own, so the binding still names it and the next lookup finds it gone.
  RecordHandle record = tables_->tickets.find(ticket, now);
  if (!record) {
    record = std::make_shared<const TicketRecord>(TicketRecord{std::string(ticket), {}});
  }
  tables_->sessions.put(digest_key(session_id), std::move(record), now + settings_.lifetime, now);
  co_return StoreChange{};
}

boost::asio::awaitable<StoreChange> InMemorySessionStore::log_out_ticket(std::string_view ticket) {
  const TimePoint now = settings_.now();
  // Marked before removing, the order record_ticket relies on.
  tables_->logged_out.mark(ticket, now + settings_.logout_memory, now);
  tables_->tickets.erase(ticket);
  co_return StoreChange{};
}

boost::asio::awaitable<StoreChange> InMemorySessionStore::remove_ticket(std::string_view ticket) {
  tables_->tickets.erase(ticket);
  co_return StoreChange{};
}

boost::asio::awaitable<StoreChange> InMemorySessionStore::remove_session(
    std::string_view session_id) {
  tables_->sessions.erase(digest_key(session_id));
  co_return StoreChange{};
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

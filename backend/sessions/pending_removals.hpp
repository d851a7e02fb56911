#pragma once
// Logouts that must not be lost: a removal the store could not make at once (a logout
// notice, a sign-out) is kept and tried again until the store makes it or the entry it
// removes has expired anyway.
//
// The retries run as one coroutine on the I/O context of the request that first found
// the store failing, started when the queue stops being empty and ending when it is
// empty again. Between attempts it waits on a timer, so it never holds up that context's
// other connections; while the store is down, one removal probes it at growing pauses,
// and once the store answers the rest follow, oldest first, a few dozen at a time.
//
// While the store cannot be asked, a removal for a session that exists cannot be told from a
// made-up one, and notices come from anyone: each removal counts for the client address that
// asked for it, and while more than one address has removals waiting, none holds more than
// its share of the queue. One address alone (every browser behind a reverse proxy) may fill
// the whole queue. What gives way:
// - a removal from an address that holds its share while another address holds some: it is
//   not kept;
// - the removals of an address that held more than its share alone, newest first, down to its
//   share, as soon as a removal from another address is kept;
// - a removal when the queue is full (of one address's removals, or of several within their
//   shares): it is not kept.
// So a flood from one address, however early it began, neither crowds out another address's
// removals nor holds them up by more than its share once the store is back.
#include "backend/sessions/session_store.hpp"
#include "backend/shares/address_shares.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace greeter::sessions {

struct PendingRemovalSettings {
  // What the store holds expires this long after the sign-in, so no removal is of use
  // beyond it.
  std::chrono::seconds lifetime = kSessionLifetime;
  // Notices come from anyone: the queue keeps at most this many removals, each a digest, the
  // asking address's key and an expiry (64 bytes, whatever the ticket's size), 16 MiB in all,
  // and a count per address that has some waiting (at most as many). A removal that gives
  // way at once is not kept, and whoever asked for it is told.
  std::size_t entry_limit = 256 * 1024;
  // What one address may hold while another holds some; unset: an eighth of the queue,
  // 32,768 removals. The queue drains in order, so that is also what another address's
  // removals may wait behind once the store is back: Redis makes some 40,000 a second, so
  // under a second. Yet it holds an hour of a CAS server's notices (all from its own
  // address) at nine sign-outs a second, and the browsers' sign-outs, from many addresses
  // and a few each, have the rest.
  std::optional<std::size_t> address_share = std::nullopt;
  std::chrono::milliseconds first_retry_pause{200};
  std::chrono::milliseconds longest_retry_pause{2000};
  StoreClock now = [] { return std::chrono::steady_clock::now(); };
};

// What became of a removal: made now, or the store's failure and whether it was kept to be
// made later.
struct RemovalOutcome {
  StoreChange change;
  bool kept = false;

  // Neither made nor kept: the queue was full.
  bool given_way() const { return change.failed() && !kept; }
};

class PendingRemovals : public std::enable_shared_from_this<PendingRemovals> {
 public:
  PendingRemovals(std::shared_ptr<SessionStore> store, PendingRemovalSettings settings = {});

  // Each tries the store once; on failure keeps the removal for retrying, counted for the
  // address that asked, when there is room. Start the retries on the calling coroutine's
  // context.
  boost::asio::awaitable<RemovalOutcome> log_out_ticket(NoticedTicket ticket,
                                                        shares::AddressKey from);
  boost::asio::awaitable<RemovalOutcome> sign_out_session(SessionDigest session,
                                                          shares::AddressKey from);

  // Removals waiting for the store.
  std::size_t waiting() const;

  // For a stop, as the process is about to end: tries every removal waiting at once, then again
  // at short pauses, until none is left or `deadline` has passed (an attempt under way then may
  // end up to the store's own time limit later).
  boost::asio::awaitable<void> push_before(std::chrono::steady_clock::time_point deadline);
  // Removals not made yet: waiting, or being tried.
  std::size_t unmade() const;

 private:
  enum class Kind : unsigned char { log_out_ticket, sign_out_session };
  // Fixed in size: a retried notice names its ticket by digest alone.
  struct Removal {
    DigestBytes digest;  // the ticket's, or the session's
    shares::AddressKey from;
    std::chrono::steady_clock::time_point expires_at;
    Kind kind;
  };
  // What the queue's bound in bytes is reckoned from.
  static_assert(sizeof(Removal) <= 64);

  boost::asio::awaitable<StoreChange> make(Removal removal);
  // Makes them all at once; the changes in the same order.
  boost::asio::awaitable<std::vector<StoreChange>> make_all(const std::vector<Removal>& removals);
  boost::asio::awaitable<RemovalOutcome> keep_on_failure(StoreChange change, Removal removal);
  // False when it gives way; `start_retries` set when the retries must be started.
  bool keep(Removal removal, bool& start_retries);
  // Drops the removals of an address alone beyond its share, now that another asks.
  void drop_beyond_share();
  // The next removals still of use, at most `most`; none (and the retries end) when none is
  // left.
  std::vector<Removal> take_next(std::size_t most);
  // The same for a push at stop, which leaves the retries alone.
  std::optional<Removal> take_for_push();
  std::optional<Removal> take_locked();
  // What became of a removal taken: made, or kept again.
  void made(const Removal& removal);
  void put_back(Removal removal);
  static boost::asio::awaitable<void> retry_until_empty(std::shared_ptr<PendingRemovals> self);

  const std::shared_ptr<SessionStore> store_;
  const PendingRemovalSettings settings_;
  mutable std::mutex mutex_;
  std::deque<Removal> waiting_;
  std::size_t attempting_ = 0;  // taken off the queue and being tried
  // Removals waiting or being tried, per address that asked for them.
  shares::AddressShares held_;
  bool retrying_ = false;
};

}  // namespace greeter::sessions

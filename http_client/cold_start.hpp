#pragma once
// While a client holds no connection at all (at start, or after a quiet spell closed its last
// one), its first GET goes alone: GETs that start meanwhile, on any thread, wait until that
// first connection has a TLS session they can resume, or until the first GET ends. A burst of
// first sign-ins then costs the CAS server and the service one full handshake and many resumed
// ones side by side, not a crowd of full handshakes.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <mutex>
#include <vector>

namespace greeter::http_client {

class ColdStart {
 public:
  enum class Turn {
    go,    // the client is warm
    lead,  // the first GET of a cold client: go, and report its end with `lead_ended`
    wait,  // `release` is posted to the executor when the leader has a session or ends
  };

  /// For a GET about to start; `waiter` names who waits: one entry for each context's driver,
  /// however many of its GETs wait. The GETs are in flight meanwhile, which the service bounds.
  Turn admit(const void* waiter, const boost::asio::any_io_executor& executor,
             std::function<void()> release);
  /// The waiter no longer waits (its own time ran out) or is going.
  void forget(const void* waiter);

  /// The leader's GET is over; with its answer the client is warm, without it the waiters
  /// try connections of their own.
  void lead_ended(bool answered);
  /// Some connection has a TLS session that others can resume. Any thread, often.
  void session_ready();

  void connection_opened();
  void connection_closed();

 private:
  struct Waiter {
    const void* key;
    boost::asio::any_io_executor executor;
    std::function<void()> release;
  };
  void release_all();  // under the lock

  std::atomic<bool> cold_{true};  // read without the lock first, changed under it
  std::mutex mutex_;              // guards what follows
  bool leading_ = false;
  long connections_ = 0;
  std::vector<Waiter> waiters_;
};

}  // namespace greeter::http_client

#pragma once
// The whole service assembled: routes, the sign-on gate around them, the validation
// client and the HTTP server that feeds every request to the gate.
#include "backend/metrics/exposition.hpp"
#include "backend/router.hpp"
#include "backend/sessions/in_memory_session_store.hpp"
#include "backend/sessions/redis_session_store.hpp"
#include "backend/signon/gate.hpp"
#include "http/server.hpp"
#include "http_client/client.hpp"
#include "platform/signals.hpp"
#include "url/url.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace greeter::backend {

// TCP port 8080 on every interface: where the service is built to listen.
inline constexpr std::string_view kListenAddress = ":8080";

// How long a stop waits for requests in flight (a ticket validation among them) and for removals
// still to be pushed to the store: 10 s unless the build sets another (DRAIN_TIME_LIMIT).
std::chrono::seconds default_drain_limit();

// Parsed before the service is made: a setting that does not parse stops the start-up.
struct ServiceSettings {
  std::string listen_address{kListenAddress};
  url::Url cas_base_url;  // absolute https URL with the path "/cas"
  // Scheme, host and port browsers reach the service at; unset: taken from each request.
  std::optional<url::Url> public_address;
  std::string ca_file;  // trust for the CAS server; empty: the system trust store
  // A CAS server that has not answered by then fails the sign-in; tests shorten it.
  std::chrono::seconds validation_time_limit{60};
  // Ticket validations at once; more sign-ins are answered 503. 0: from the open-file limit.
  std::size_t validations_in_flight = 0;
  // Removals kept while the session store cannot make them; 0: the default. Tests lower it.
  std::size_t removals_waiting = 0;
  // The address a request came from, for its share of the validations in flight and of the
  // removals waiting for the store; unset: the TCP peer's (behind a reverse proxy, the
  // proxy's, so all browsers share one address and only the bounds apply).
  std::function<std::string_view(const http::Request&)> client_address;
  unsigned threads = 0;  // 0: one per core
  std::function<void(std::string_view)> log;
  sessions::InMemoryStoreSettings sessions;  // lifetime and clock of the session tables
  // Set: sessions live in this Redis, shared with every instance that names it (the
  // lifetime above holds there too), and `log` gets a line when it becomes unreachable and
  // one when it is back. Unset: in this process's memory.
  std::optional<redis::ServerAddress> redis_sessions;
  // Set: this store instead of either (tests put faults between the gate and a store).
  std::shared_ptr<sessions::SessionStore> session_store;
  // Set for the process, not for a service inside tests: the system's stop signals stop it
  // gracefully (a second one at once), SIGHUP is logged and ignored, and the service manager
  // hears READY=1 and STOPPING=1.
  bool handles_signals = false;
  std::chrono::seconds drain_limit = default_drain_limit();
  // Set: the admin listener on this address ("host:port"), serving GET /metrics and GET /ready
  // on a thread of its own, and the service counts what its metrics show. Unset: neither.
  std::optional<std::string> admin_address;
};

class Service {
 public:
  explicit Service(ServiceSettings settings);
  ~Service();

  // Opens the listener, and the admin listener when there is one (its error text begins
  // "admin listener: ").
  std::optional<std::string> listen();
  unsigned short port() const;
  // Serves until the listener fails (the error text), stop() is called, or a graceful stop
  // has ended (nothing).
  std::optional<std::string> serve();
  void stop();

 private:
  std::optional<std::string> check_session_store();
  void on_signal(platform::SystemSignal signal);
  // Waits for the drained server's requests and pushes the pending removals, within the drain
  // limit; then stop().
  boost::asio::awaitable<void> stop_gracefully();
  // What the admin routes read: the gauges, and why the service is not ready.
  metrics::Gauges gauges() const;
  std::optional<std::string_view> not_ready() const;
  // Asks the shared store at short intervals whether it answers, for /ready; on the admin
  // listener's thread, so that the public one never waits for it.
  boost::asio::awaitable<void> watch_store();
  void serve_admin();

  const std::function<void(std::string_view)> log_;
  const bool handles_signals_;
  const std::chrono::seconds drain_limit_;
  bool stopping_ = false;  // on the server's first thread only

  Router router_;
  std::shared_ptr<sessions::RedisSessionStore> redis_store_;      // null: sessions in memory
  std::shared_ptr<sessions::InMemorySessionStore> memory_store_;  // when sessions are in memory
  // Whether the shared store answered the last look; the in-memory one always does.
  std::atomic<bool> store_up_ = true;
  std::unique_ptr<signon::Gate> gate_;
  std::unique_ptr<http::Server> server_;
  // Null without an admin address. Destroyed before the store, whose client its thread used.
  std::unique_ptr<http::Server> admin_server_;
  std::optional<std::string> admin_address_;
  // Validations run on the server's own threads; the client's part on each thread ends with
  // the server's context there, or, destroyed first, fails what is still in flight.
  http_client::Client client_;
};

}  // namespace greeter::backend

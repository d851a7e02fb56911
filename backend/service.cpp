#include "backend/service.hpp"

#include "backend/admin.hpp"
#include "backend/routes.hpp"
#include "backend/sessions/in_memory_session_store.hpp"
#include "platform/platform.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>

namespace greeter::backend {
namespace {

http_client::ClientSettings client_settings(const ServiceSettings& settings) {
  http_client::ClientSettings client;
  client.ca_file = settings.ca_file;
  client.time_limit = settings.validation_time_limit;
  return client;
}

// One line when the store stops answering and one when it answers again, never one per
// request: an outage shows in the log without flooding it.
std::function<void(bool, std::string_view)> reachability_log(
    std::function<void(std::string_view)> log, const redis::ServerAddress& address) {
  if (!log) return {};
  return [log = std::move(log), store = "session store: " + redis::describe(address)](
             bool reachable, std::string_view why) {
    log(reachable ? store + ": reachable again" : store + ": unreachable: " + std::string(why));
  };
}

// A logout notice for a ticket whose validation is under way must outlast that validation.
std::chrono::seconds logout_memory(const ServiceSettings& settings) {
  return std::max(settings.sessions.logout_memory, 2 * settings.validation_time_limit);
}

// A validation holds the browser's socket and a CAS connection, two sockets of it for a moment
// while connecting over both IPv6 and IPv4: three descriptors. An eighth of the limit leaves
// more than half of them to the listener, health probes, signed-in browsers and the idle pool
// however long the CAS server stalls. The cap bounds what a stalled CAS server lets bogus
// tickets pin down (a TLS connection and a browser socket each) where the limit is large or
// absent: with a thousand browsers connected as well, under 1,500 descriptors. A CAS server that
// answers needs far fewer: at a few milliseconds a validation, 256 carry over 50,000 sign-ins/s.
std::size_t validations_in_flight(const ServiceSettings& settings) {
  if (settings.validations_in_flight > 0) return settings.validations_in_flight;
  constexpr std::size_t kCap = 256;
  const std::size_t open_files = platform::open_file_limit();
  if (open_files == 0) return kCap;
  return std::clamp<std::size_t>(open_files / 8, 1, kCap);
}

sessions::RedisStoreSettings redis_store_settings(const ServiceSettings& settings) {
  sessions::RedisStoreSettings store;
  store.client.server = *settings.redis_sessions;
  store.client.on_reachability_change = reachability_log(settings.log, store.client.server);
  store.lifetime = settings.sessions.lifetime;
  store.logout_memory = logout_memory(settings);
  return store;
}

sessions::InMemoryStoreSettings in_memory_store_settings(const ServiceSettings& settings) {
  sessions::InMemoryStoreSettings store = settings.sessions;
  store.logout_memory = logout_memory(settings);
  return store;
}

std::string counted(std::size_t count, std::string_view thing) {
  return std::to_string(count) + " " + std::string(thing) + (count == 1 ? "" : "s");
}

// "stopped", with what the drain limit cut short, if anything.
std::string stopped_line(std::size_t requests, std::size_t removals) {
  if (requests == 0 && removals == 0) return "stopped";
  std::string line = "stopped; ";
  if (requests > 0) line += counted(requests, "request");
  if (requests > 0 && removals > 0) line += " and ";
  if (removals > 0) line += counted(removals, "removal");
  return line + " cut by the drain limit";
}

}  // namespace

// Below systemd's default TimeoutStopSec of 90 s, after which it kills the process, and well
// above the seconds a CAS server takes to answer a validation even when slow: a sign-in under
// way gets its answer, and a restart does not hang on a CAS server that never answers.
std::chrono::seconds default_drain_limit() {
  return std::chrono::seconds(GREETER_DRAIN_TIME_LIMIT);
}

Service::Service(ServiceSettings settings)
    : log_(settings.log),
      handles_signals_(settings.handles_signals),
      drain_limit_(settings.drain_limit),
      client_(client_settings(settings)) {
  add_routes(router_);

  signon::GateSettings gate_settings;
  gate_settings.validations_in_flight = validations_in_flight(settings);
  if (settings.removals_waiting > 0) gate_settings.removals_waiting = settings.removals_waiting;
  // Each client's share of the validations and of the removals waiting goes by the address it
  // connects from, unless the settings say otherwise (a trusted proxy's header, say).
  gate_settings.client_address =
      settings.client_address ? settings.client_address : [](const http::Request& request) {
        return request.client_address();
      };
  gate_settings.cas_base_url = settings.cas_base_url;
  gate_settings.public_address = settings.public_address;
  std::shared_ptr<sessions::SessionStore> store = settings.session_store;
  if (!store && settings.redis_sessions) {
    redis_store_ = std::make_shared<sessions::RedisSessionStore>(redis_store_settings(settings));
    store = redis_store_;
  } else if (!store) {
    memory_store_ =
        std::make_shared<sessions::InMemorySessionStore>(in_memory_store_settings(settings));
    store = memory_store_;
  }
  gate_ = std::make_unique<signon::Gate>(
      std::move(gate_settings), std::move(store),
      [this](std::string address) { return client_.get(std::move(address)); });

  server_ = std::make_unique<http::Server>(http::ServerSettings{
      settings.listen_address,
      gate_->wrap(
          [this](http::Request& request, http::Response& response,
                 signon::RequestSession& session) { return router_(request, response, session); },
          [this](const http::Request& request) { return router_.counted_as(request); }),
      settings.log, settings.threads});

  if (settings.admin_address) {
    admin_address_ = settings.admin_address;
    metrics::turn_on();
    // One thread: scrapes and probes are few. Its own budget, so that whoever reaches the
    // private address cannot take the public listener's, and a small one: a scrape or a probe is
    // a few hundred bytes, and 4 MiB still takes a few requests of the largest header allowed.
    constexpr std::size_t kAdminRequestMemory = 4 * 1024 * 1024;
    admin_server_ = std::make_unique<http::Server>(http::ServerSettings{
        *settings.admin_address,
        admin_routes({[this] { return gauges(); }, [this] { return not_ready(); }}), settings.log,
        1, kAdminRequestMemory});
  }
}

Service::~Service() {
  server_->stop();
  if (admin_server_) admin_server_->stop();
}

std::optional<std::string> Service::listen() {
  if (auto error = server_->listen()) return error;
  if (!admin_server_) return std::nullopt;
  if (auto error = admin_server_->listen()) return "admin listener: " + *error;
  if (log_) {
    const std::string& address = *admin_address_;
    log_("admin listener on " + address.substr(0, address.rfind(':') + 1) +
         std::to_string(admin_server_->port()));
  }
  return std::nullopt;
}
unsigned short Service::port() const {
  return server_->port();
}
std::optional<std::string> Service::serve() {
  if (auto problem = check_session_store()) return problem;
  // Both listeners, unless listen() opened them already.
  if (server_->port() == 0) {
    if (auto error = listen()) return error;
  }
  std::optional<platform::SystemSignals> signals;
  if (handles_signals_) {
    signals.emplace(server_->executor(),
                    [this](platform::SystemSignal signal) { on_signal(signal); });
    platform::notify_service_manager("READY=1");
  }
  std::thread admin;
  if (admin_server_) admin = std::thread([this] { serve_admin(); });
  auto result = server_->serve();
  if (admin_server_) {
    admin_server_->stop();
    admin.join();
  }
  return result;
}

void Service::serve_admin() {
  if (redis_store_) {
    boost::asio::co_spawn(admin_server_->executor(), watch_store(), boost::asio::detached);
  }
  // The service goes on without it: its metrics and readiness are for operators.
  if (auto error = admin_server_->serve(); error && log_) log_("admin listener: " + *error);
}

boost::asio::awaitable<void> Service::watch_store() {
  // A store that stops answering shows within a second and a half: a look every half second,
  // each failing at once while the connection is down, or after the client's 1 s time limit
  // when the store holds the connection and does not answer.
  constexpr auto kLookAgain = std::chrono::milliseconds(500);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    const sessions::StoreChange answered = co_await redis_store_->ping();
    store_up_.store(answered.made, std::memory_order_relaxed);
    timer.expires_after(kLookAgain);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

metrics::Gauges Service::gauges() const {
  metrics::Gauges gauges;
  gauges.store_up = store_up_.load(std::memory_order_relaxed);
  gauges.pending_removals = gate_->pending_removals().unmade();
  gauges.validations_in_flight = gate_->validations_in_flight();
  gauges.connections_open = server_->open_connections();
  gauges.request_memory_bytes = server_->request_memory_in_use();
  if (memory_store_) gauges.sessions = memory_store_->session_entries();
  return gauges;
}

std::optional<std::string_view> Service::not_ready() const {
  // From the first moment of a stop: a balancer stops sending browsers while the drain runs.
  if (server_->draining()) return "stopping";
  if (!store_up_.load(std::memory_order_relaxed)) return "the session store is unreachable";
  return std::nullopt;
}
void Service::stop() {
  server_->stop();
}

void Service::on_signal(platform::SystemSignal signal) {
  const std::string name(signal.name);
  if (signal.kind == platform::SystemSignal::Kind::hang_up) {
    if (log_) log_(name + " ignored: there is nothing to reload");
    return;
  }
  if (stopping_) {
    // The operator will not wait: requests and removals still under way are lost.
    if (log_) log_("stopped at once on a second " + name);
    std::_Exit(1);
  }
  stopping_ = true;
  server_->drain();
  if (log_) log_("stopping on " + name);
  platform::notify_service_manager("STOPPING=1");
  boost::asio::co_spawn(server_->executor(), stop_gracefully(), [this](std::exception_ptr thrown) {
    // Nothing in it throws; should it, the process still ends.
    if (thrown) server_->stop();
  });
}

boost::asio::awaitable<void> Service::stop_gracefully() {
  using Clock = std::chrono::steady_clock;
  // Often enough that a stop with nothing in flight is over at once, rarely enough to cost
  // nothing: each look visits every I/O thread.
  constexpr auto kLookAgain = std::chrono::milliseconds(20);
  const auto deadline = Clock::now() + drain_limit_;
  sessions::PendingRemovals& removals = gate_->pending_removals();
  // Whether a push of the removals runs; its coroutine may outlive this one, but not the server.
  const auto pushing = std::make_shared<bool>(false);
  boost::asio::steady_timer timer(server_->executor());
  std::size_t busy = 0;
  for (;;) {
    busy = co_await server_->busy_connections();
    // A request served meanwhile may leave a removal of its own to push.
    if (!*pushing && removals.unmade() > 0) {
      *pushing = true;
      boost::asio::co_spawn(server_->executor(), removals.push_before(deadline),
                            [pushing](std::exception_ptr) { *pushing = false; });
    }
    if ((busy == 0 && removals.unmade() == 0) || Clock::now() >= deadline) break;
    timer.expires_after(std::min<Clock::duration>(kLookAgain, deadline - Clock::now()));
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  if (log_) log_(stopped_line(busy, removals.unmade()));
  platform::report_stop_done();
  server_->stop();
}

// A shared store that cannot serve stops the service before its first request, the way a
// taken port does. Runs on a context of its own, which ends with the check.
std::optional<std::string> Service::check_session_store() {
  if (!redis_store_) return std::nullopt;
  boost::asio::io_context context;
  std::optional<std::string> problem;
  boost::asio::co_spawn(context, redis_store_->check(),
                        [&](std::exception_ptr thrown, std::optional<std::string> found) {
                          problem = thrown ? "session store: the check failed" : std::move(found);
                        });
  context.run();
  return problem;
}

}  // namespace greeter::backend

#include "http/server.hpp"

#include "http/connection.hpp"
#include "platform/platform.hpp"
#include "text/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace greeter::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kFirstAcceptPause = 5ms;
constexpr auto kLongestAcceptPause = 1000ms;
// Connections accepted in one turn of the accept loop, at most: enough to take a burst in a few
// turns, few enough that thread 0's own connections are not held up for long.
constexpr int kAcceptedAtOnce = 64;

// System messages start with a capital; ours read as one lower-case sentence.
std::string describe(const boost::system::error_code& error) {
  return text::lower_first(error.message());
}

std::string format_pause(std::chrono::milliseconds pause) {
  if (pause >= 1s && pause % 1s == 0ms) return std::to_string(pause / 1s) + "s";
  return std::to_string(pause.count()) + "ms";
}

// Failures that pass once some connections close or the system catches its breath.
bool is_temporary_accept_error(const boost::system::error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory || error == asio::error::connection_aborted ||
         error == asio::error::interrupted || error == asio::error::try_again ||
         error == asio::error::connection_reset ||
         error == boost::system::errc::too_many_files_open_in_system ||
         error == boost::system::errc::protocol_error;
}

struct ListenAddress {
  std::string host;
  unsigned short port = 0;
  bool valid = false;
};

// Splits at the last colon, so "[::1]:8080" yields host "::1" and port 8080, and ":8080" an empty
// host, which listen() takes as every interface. On a fault the result comes back with valid still
// false.
ListenAddress parse_listen_address(std::string_view address) {
  ListenAddress parsed;
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return parsed;
  std::string_view host = address.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  const std::string_view port = address.substr(colon + 1);
  unsigned value = 0;
  // Five digits make at most 99999, so value cannot overflow before the range check. Port 0 passes
  // and lets the system choose one, which port() then reports.
  if (port.empty() || port.size() > 5) return parsed;
  for (const char c : port) {
    if (c < '0' || c > '9') return parsed;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return parsed;
  parsed.host = std::string(host);
  parsed.port = static_cast<unsigned short>(value);
  parsed.valid = true;
  return parsed;
}

unsigned thread_count(const ServerSettings& settings) {
  return settings.threads != 0 ? settings.threads : platform::usable_processors();
}

}  // namespace

struct Server::State {
  explicit State(ServerSettings given)
      : settings(std::move(given)),
        budget(settings.request_memory_budget),
        shared{settings.handler, budget, draining, &open_connections} {
    // Each thread runs its own context, so a request's work never crosses threads.
    for (unsigned i = 0; i < thread_count(settings); ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      executors.push_back(contexts.back()->get_executor());
      // A context makes its I/O machinery, which takes descriptors, with its first socket.
      // Made now, it cannot fail later when an accept needs it while descriptors run out,
      // where the failure would end the process instead of being retried.
      tcp::socket first_socket(*contexts.back());
    }
  }

  asio::awaitable<std::optional<std::string>> accept_loop();

  ServerSettings settings;
  MemoryBudget budget;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::any_io_executor> executors;
  std::atomic<bool> draining = false;  // read by every connection before it keeps alive
  std::atomic<std::size_t> open_connections = 0;
  ConnectionShared shared;
  std::optional<tcp::acceptor> acceptor;
  std::atomic<bool> stopping = false;
};

std::optional<std::string> listen_address_error(std::string_view address) {
  const ListenAddress parsed = parse_listen_address(address);
  if (!parsed.valid) return "invalid listen address";
  boost::system::error_code error;
  if (!parsed.host.empty()) asio::ip::make_address(parsed.host, error);
  if (error) return "the host is not an IP address";
  return std::nullopt;
}

Server::Server(ServerSettings settings) : state_(std::make_unique<State>(std::move(settings))) {}

// serve() must have returned before this, since it uses state_ until its threads are joined.
Server::~Server() {
  stop();
}

std::optional<std::string> Server::listen() {
  const std::string& address = state_->settings.listen_address;
  const std::string prefix = "listen tcp " + address + ": ";
  const ListenAddress parsed = parse_listen_address(address);
  if (!parsed.valid) return prefix + "address " + address + ": invalid listen address";

  boost::system::error_code error;
  std::vector<tcp::endpoint> candidates;
  if (parsed.host.empty()) {
    // Every interface: IPv6 with IPv4 mapped where the system has IPv6, plain IPv4 otherwise.
    candidates = {tcp::endpoint(asio::ip::address_v6::any(), parsed.port),
                  tcp::endpoint(asio::ip::address_v4::any(), parsed.port)};
  } else {
    const auto ip = asio::ip::make_address(parsed.host, error);
    if (error) return prefix + "lookup " + parsed.host + ": no such host";
    candidates = {tcp::endpoint(ip, parsed.port)};
  }

  tcp::acceptor acceptor(*state_->contexts.front());
  std::string failed_step;
  for (const tcp::endpoint& endpoint : candidates) {
    acceptor.close(error);
    failed_step = "socket";
    acceptor.open(endpoint.protocol(), error);
    if (error) continue;
    if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), error);
    platform::reserve_listen_address(static_cast<std::intptr_t>(acceptor.native_handle()));
    failed_step = "bind";
    acceptor.bind(endpoint, error);
    if (error) {
      if (error == asio::error::address_family_not_supported ||
          error == boost::system::errc::address_not_available) {
        continue;
      }
      break;
    }
    failed_step = "listen";
    acceptor.listen(asio::socket_base::max_listen_connections, error);
    break;
  }
  if (error) return prefix + failed_step + ": " + describe(error);
  // Accepts beyond the first of a turn must not wait for a connection that is not there.
  boost::system::error_code ignored;
  acceptor.non_blocking(true, ignored);
  state_->acceptor.emplace(std::move(acceptor));
  return std::nullopt;
}

unsigned short Server::port() const {
  boost::system::error_code error;
  return state_->acceptor ? state_->acceptor->local_endpoint(error).port() : 0;
}

asio::awaitable<std::optional<std::string>> Server::State::accept_loop() {
  auto pause = std::chrono::milliseconds(0);
  asio::steady_timer timer(acceptor->get_executor());
  // New connections are dealt to the threads in turn. Connections come and go at random, so
  // each thread's share stays close to an even one, and which thread serves a client depends on
  // nothing a client can steer.
  std::size_t next_thread = 0;
  for (;;) {
    const std::size_t thread = next_thread;
    next_thread = (next_thread + 1) % executors.size();
    auto [error, socket] =
        co_await acceptor->async_accept(executors[thread], asio::as_tuple(asio::use_awaitable));
    if (stopping || draining) co_return std::nullopt;
    if (error) {
      if (!is_temporary_accept_error(error)) {
        co_return "accept tcp " + settings.listen_address + ": " + describe(error);
      }
      pause = pause == 0ms ? kFirstAcceptPause
                           : std::min<std::chrono::milliseconds>(pause * 2, kLongestAcceptPause);
      if (settings.log) {
        settings.log("http: Accept error: accept tcp " + settings.listen_address + ": " +
                     describe(error) + "; retrying in " + format_pause(pause));
      }
      timer.expires_after(pause);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    pause = 0ms;
    serve_connection(std::move(socket), shared);
    // Connections that came together are taken at once: each turn of this loop waits its place
    // among thread 0's other work, and a thousand clients connecting at once would otherwise
    // wait a thousand turns, their first requests with them. A failure is left to the
    // asynchronous accept above, which knows what to do with it.
    for (int taken = 1; taken < kAcceptedAtOnce; ++taken) {
      boost::system::error_code failed;
      tcp::socket next = acceptor->accept(executors[next_thread], failed);
      if (failed) break;
      next_thread = (next_thread + 1) % executors.size();
      serve_connection(std::move(next), shared);
    }
  }
}

std::optional<std::string> Server::serve() {
  if (!state_->acceptor) {
    if (auto error = listen()) return error;
  }
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& context : state_->contexts) guards.push_back(asio::make_work_guard(*context));

  std::optional<std::string> result;
  asio::co_spawn(*state_->contexts.front(), state_->accept_loop(),
                 [&](std::exception_ptr thrown, std::optional<std::string> error) {
                   if (thrown) error.emplace("accept loop failed");
                   // Ended by drain(): the connections go on until stop().
                   if (!error && !state_->stopping) return;
                   result = std::move(error);
                   for (auto& context : state_->contexts) context->stop();
                 });

  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < state_->contexts.size(); ++i) {
    threads.emplace_back([context = state_->contexts[i].get()] { context->run(); });
  }
  state_->contexts.front()->run();
  for (auto& context : state_->contexts) context->stop();
  for (auto& thread : threads) thread.join();
  return result;
}

void Server::drain() {
  if (state_->draining.exchange(true)) return;
  // The flag is set before these run on each thread: a connection that falls idle there later
  // sees it and closes instead of waiting. Called on the first thread, the listener is closed
  // before this returns.
  asio::dispatch(*state_->contexts.front(), [state = state_.get()] {
    boost::system::error_code ignored;
    // Closing, not only cancelling: connection attempts from now on are refused.
    if (state->acceptor) state->acceptor->close(ignored);
  });
  for (auto& context : state_->contexts) {
    asio::post(*context, [] { close_idle_connections<tcp::socket>(); });
  }
}

asio::awaitable<std::size_t> Server::busy_connections() {
  std::size_t busy = 0;
  for (const auto& executor : state_->executors) {
    busy += co_await asio::co_spawn(
        executor, []() -> asio::awaitable<std::size_t> { co_return busy_connections_here(); },
        asio::use_awaitable);
  }
  co_return busy;
}

asio::any_io_executor Server::executor() const {
  return state_->executors.front();
}

bool Server::draining() const {
  return state_->draining.load(std::memory_order_relaxed);
}

std::size_t Server::open_connections() const {
  return state_->open_connections.load(std::memory_order_relaxed);
}

std::size_t Server::request_memory_in_use() const {
  return state_->budget.in_use();
}

// The exchange lets only the first call through, so the destructor may follow an explicit stop().
// It does not wait for the threads; serve() joins them. A stopped context's run() returns at once,
// so a serve() called afterwards accepts nothing.
void Server::stop() {
  if (state_->stopping.exchange(true)) return;
  for (auto& context : state_->contexts) context->stop();
}

}  // namespace greeter::http

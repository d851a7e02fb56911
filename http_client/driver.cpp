#include "http_client/driver.hpp"

#include "platform/platform.hpp"

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <utility>
#include <vector>

namespace greeter::http_client {

namespace asio = boost::asio;
using asio::ip::tcp;

/// A socket libcurl wants watched, as an Asio socket of the driver's context.
struct Watch {
  Watch(tcp::socket watched, curl_socket_t native, bool opened_here)
      : socket(std::move(watched)), handle(native), owned(opened_here) {}

  tcp::socket socket;
  const curl_socket_t handle;
  // Opened for libcurl here (a connection), and closed here when libcurl closes it; else
  // libcurl's own (its resolver's), watched only while it says so.
  const bool owned;
  int wanted = 0;        // CURL_POLL_IN, _OUT or _INOUT; 0 while no transfer uses it
  bool reading = false;  // a wait is pending
  bool writing = false;
  bool idle = false;  // counted among the idle connections
  bool gone = false;  // closed or handed back: pending waits are void
};

Driver::Driver(std::shared_ptr<ClientCore> core, asio::any_io_executor executor)
    : core_(std::move(core)),
      executor_(std::move(executor)),
      timer_(executor_),
      cold_timer_(executor_) {
  multi_ = curl_multi_init();
  if (multi_ == nullptr) return;
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Driver::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
}

Driver::~Driver() {
  core_->cold_start.forget(this);
  auto in_flight = std::move(in_flight_);
  core_->in_flight.fetch_sub(in_flight.size(), std::memory_order_relaxed);
  for (auto& [id, transfer] : in_flight) {
    if (transfer->leading) core_->cold_start.lead_ended(false);
    curl_multi_remove_handle(multi_, transfer->easy);
  }
  in_flight.clear();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);  // closes the pool's connections
  for (auto& [handle, watch] : sockets_) {
    if (watch->idle) count_idle(*watch, false);
    watch->gone = true;
    boost::system::error_code ignored;
    if (watch->owned) {
      watch->socket.close(ignored);
      core_->cold_start.connection_closed();
    } else {
      watch->socket.release(ignored);
    }
  }
}

void Driver::start(std::string url, FetchHandler handler) {
  auto transfer =
      std::make_unique<Transfer>(++last_id_, core_->settings.body_limit, std::move(handler));
  const SocketHooks sockets{&Driver::open_socket, &Driver::close_socket, this};
  if (!transfer->configure(url, *core_, sockets)) {
    complete(*transfer, failure("could not set up the request"));
    return;
  }
  const ColdStart::Turn turn =
      core_->cold_start.admit(this, executor_, [driver = weak_from_this()] {
        if (auto alive = driver.lock()) alive->admit_waiting();
      });
  transfer->leading = turn == ColdStart::Turn::lead;
  transfer->waiting = turn == ColdStart::Turn::wait;
  // Cancellation comes from this thread, from a handler, never from inside libcurl.
  if (auto slot = asio::get_associated_cancellation_slot(transfer->handler); slot.is_connected()) {
    slot.assign([driver = weak_from_this(), id = transfer->id](asio::cancellation_type) {
      if (auto alive = driver.lock()) alive->cancel(id);
    });
  }
  if (in_flight_.empty())
    work_ = asio::prefer(executor_, asio::execution::outstanding_work.tracked);
  const std::uint64_t id = transfer->id;
  const bool waiting = transfer->waiting;
  in_flight_.emplace(id, std::move(transfer));
  constexpr std::size_t kCrowd = 64;
  if (core_->in_flight.fetch_add(1, std::memory_order_relaxed) + 1 >= kCrowd) {
    core_->crowded.store(true, std::memory_order_relaxed);
  }
  if (waiting) {
    wait_for_first_connection();
    return;
  }
  hand_over(id);
  // Sends the request now rather than a turn of the context later.
  act(CURL_SOCKET_TIMEOUT, 0);
}

/// A first connection that has neither a session nor an answer by then is taken for stalled,
/// and the GETs waiting for it try connections of their own: a full handshake over a slow path
/// (three round trips of 150 ms) is done well within it.
constexpr auto kLongestColdWait = std::chrono::milliseconds(500);

void Driver::wait_for_first_connection() {
  if (waiting_) return;
  waiting_ = true;
  cold_timer_.expires_after(kLongestColdWait);
  cold_timer_.async_wait([driver = weak_from_this()](boost::system::error_code error) {
    if (error) return;
    if (auto alive = driver.lock()) alive->admit_waiting();
  });
}

void Driver::admit_waiting() {
  if (!waiting_) return;
  waiting_ = false;
  cold_timer_.cancel();
  core_->cold_start.forget(this);
  std::vector<std::uint64_t> waited;
  for (const auto& [id, transfer] : in_flight_) {
    if (transfer->waiting) waited.push_back(id);
  }
  for (const std::uint64_t id : waited) hand_over(id);
  act(CURL_SOCKET_TIMEOUT, 0);
}

/// Gives the transfer to libcurl, or fails it.
void Driver::hand_over(std::uint64_t id) {
  Transfer& transfer = *in_flight_.at(id);
  transfer.waiting = false;
  if (const CURLMcode code = curl_multi_add_handle(multi_, transfer.easy); code != CURLM_OK) {
    if (auto refused = remove(id)) complete(*refused, failure(curl_multi_strerror(code)));
  }
}

void Driver::stop(const std::string& why) {
  auto in_flight = std::move(in_flight_);
  core_->in_flight.fetch_sub(in_flight.size(), std::memory_order_relaxed);
  for (auto& [id, transfer] : in_flight) {
    if (transfer->leading) core_->cold_start.lead_ended(false);
    curl_multi_remove_handle(multi_, transfer->easy);
    complete(*transfer, failure(why));
  }
  became_quiet();
}

/// Ends the exchange at once, if it is still going: its connection is closed (or, over HTTP/2,
/// its stream reset) and its waiter gets a failure.
void Driver::cancel(std::uint64_t id) {
  if (auto transfer = remove(id)) complete(*transfer, failure("cancelled"));
  if (in_flight_.empty()) became_quiet();
}

/// Hands libcurl the events of one socket (or its timeout) and collects what finished.
void Driver::act(curl_socket_t socket, int events) {
  fit_pool_to_budget();
  int running = 0;
  curl_multi_socket_action(multi_, socket, events, &running);
  finish_done_transfers();
}

/// The process keeps at most settings.idle_connections idle, over all contexts: libcurl closes
/// this pool's oldest idle connection when one comes back and the pool holds more than its
/// in-use connections and the room the other pools leave. A pool that is used most keeps most,
/// wherever the load happens to be.
void Driver::fit_pool_to_budget() {
  const long limit = static_cast<long>(core_->settings.idle_connections);
  const long elsewhere = core_->idle_connections.load(std::memory_order_relaxed) - idle_;
  const long room = std::max(0L, limit - elsewhere);
  // 0 would mean no limit at all to libcurl.
  const long keep = std::max(1L, owned_ - idle_ + room);
  if (keep == max_connects_) return;
  max_connects_ = keep;
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, keep);
}

void Driver::finish_done_transfers() {
  int remaining = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &remaining)) {
    if (message->msg != CURLMSG_DONE) continue;
    const CURLcode code = message->data.result;
    char* owner = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
    if (owner == nullptr) continue;
    if (auto transfer = remove(reinterpret_cast<Transfer*>(owner)->id, code == CURLE_OK)) {
      complete(*transfer, transfer->outcome(code));
    }
  }
  if (in_flight_.empty()) became_quiet();
}

/// Takes the transfer out of the multi handle (a waiting one was never in it); its easy handle
/// goes with it. `answered`: libcurl finished it without a failure.
std::unique_ptr<Transfer> Driver::remove(std::uint64_t id, bool answered) {
  auto found = in_flight_.find(id);
  if (found == in_flight_.end()) return nullptr;
  std::unique_ptr<Transfer> transfer = std::move(found->second);
  in_flight_.erase(found);
  core_->in_flight.fetch_sub(1, std::memory_order_relaxed);
  if (transfer->leading) core_->cold_start.lead_ended(answered);
  curl_multi_remove_handle(multi_, transfer->easy);
  return transfer;
}

/// The waiter resumes from the context's queue, never from inside libcurl.
void Driver::complete(Transfer& transfer, FetchResult result) {
  asio::post(executor_,
             [handler = std::move(transfer.handler), result = std::move(result)]() mutable {
               // The exchange is over: a later cancellation of the waiter is not about it.
               asio::get_associated_cancellation_slot(handler).clear();
               std::move(handler)(std::move(result));
             });
}

/// Nothing in flight here: the context may run out of work, and once nothing is in flight
/// anywhere after a crowd of exchanges (a burst, or a flood against a stalled CAS server) the
/// allocator gives back what their connections used.
void Driver::became_quiet() {
  work_ = nullptr;
  timer_.cancel();
  if (waiting_) {
    waiting_ = false;
    cold_timer_.cancel();
    core_->cold_start.forget(this);
  }
  if (core_->in_flight.load(std::memory_order_relaxed) != 0) return;
  if (!core_->crowded.exchange(false, std::memory_order_relaxed)) return;
  platform::release_free_memory();
}

curl_socket_t Driver::open_socket(void* driver, curlsocktype purpose, curl_sockaddr* address) {
  return static_cast<Driver*>(driver)->open_connection(purpose, *address);
}

int Driver::close_socket(void* driver, curl_socket_t socket) {
  static_cast<Driver*>(driver)->close_connection(socket);
  return 0;
}

int Driver::on_socket(CURL*, curl_socket_t socket, int what, void* driver, void*) {
  static_cast<Driver*>(driver)->watch(socket, what);
  return 0;
}

int Driver::on_timer(CURLM*, long milliseconds, void* driver) {
  static_cast<Driver*>(driver)->set_timer(milliseconds);
  return 0;
}

/// Connections are Asio sockets of this context from the start, so their waits need no
/// registration of their own, on Windows as on Linux.
curl_socket_t Driver::open_connection(curlsocktype purpose, const curl_sockaddr& address) {
  if (purpose != CURLSOCKTYPE_IPCXN || address.socktype != SOCK_STREAM) return CURL_SOCKET_BAD;
  if (address.family != AF_INET && address.family != AF_INET6) return CURL_SOCKET_BAD;
  tcp::socket socket(executor_);
  boost::system::error_code error;
  socket.open(address.family == AF_INET6 ? tcp::v6() : tcp::v4(), error);
  if (error) return CURL_SOCKET_BAD;
  const curl_socket_t handle = socket.native_handle();
  sockets_.insert_or_assign(handle, std::make_shared<Watch>(std::move(socket), handle, true));
  ++owned_;
  core_->cold_start.connection_opened();
  return handle;
}

void Driver::close_connection(curl_socket_t handle) {
  auto found = sockets_.find(handle);
  if (found == sockets_.end()) return;
  Watch& watch = *found->second;
  if (watch.idle) count_idle(watch, false);
  watch.gone = true;
  boost::system::error_code ignored;
  watch.socket.close(ignored);
  sockets_.erase(found);
  --owned_;
  core_->cold_start.connection_closed();
}

void Driver::watch(curl_socket_t handle, int what) {
  auto found = sockets_.find(handle);
  if (what == CURL_POLL_REMOVE) {
    if (found == sockets_.end()) return;
    const std::shared_ptr<Watch>& watch = found->second;
    watch->wanted = 0;
    boost::system::error_code ignored;
    if (watch->owned) {
      // Idle in the pool: no wait may keep the context running.
      count_idle(*watch, true);
      watch->socket.cancel(ignored);
    } else {
      // libcurl closes it next.
      watch->gone = true;
      watch->socket.release(ignored);
      sockets_.erase(found);
    }
    return;
  }
  if (found == sockets_.end()) {
    // Not a connection: libcurl's own, such as its resolver's. Any protocol does for a wait.
    tcp::socket socket(executor_);
    boost::system::error_code error;
    socket.assign(tcp::v4(), handle, error);
    if (error) return;
    found =
        sockets_.emplace(handle, std::make_shared<Watch>(std::move(socket), handle, false)).first;
  }
  const std::shared_ptr<Watch> watch = found->second;
  if (watch->idle) count_idle(*watch, false);
  watch->wanted = what;
  arm(watch);
}

void Driver::count_idle(Watch& watch, bool idle) {
  if (watch.idle == idle) return;
  watch.idle = idle;
  const long change = idle ? 1 : -1;
  idle_ += change;
  core_->idle_connections.fetch_add(change, std::memory_order_relaxed);
}

void Driver::arm(const std::shared_ptr<Watch>& watch) {
  wait_for(watch, CURL_POLL_IN, &Watch::reading, tcp::socket::wait_read);
  wait_for(watch, CURL_POLL_OUT, &Watch::writing, tcp::socket::wait_write);
}

/// One wait at a time in each direction, while libcurl wants that direction.
void Driver::wait_for(const std::shared_ptr<Watch>& watch, int direction, bool Watch::*pending,
                      tcp::socket::wait_type type) {
  if ((watch->wanted & direction) == 0 || (*watch).*pending) return;
  (*watch).*pending = true;
  watch->socket.async_wait(type, [driver = weak_from_this(), watch, direction,
                                  pending](boost::system::error_code error) {
    (*watch).*pending = false;
    if (auto alive = driver.lock()) alive->on_ready(watch, direction, error);
  });
}

void Driver::on_ready(const std::shared_ptr<Watch>& watch, int direction,
                      boost::system::error_code error) {
  if (watch->gone) return;
  // Cancelled when the socket went idle; libcurl may want it again meanwhile.
  if (error != asio::error::operation_aborted && (watch->wanted & direction) != 0) {
    int events = direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
    if (error) events |= CURL_CSELECT_ERR;
    act(watch->handle, events);
  }
  if (!watch->gone) arm(watch);
}

void Driver::set_timer(long milliseconds) {
  if (milliseconds < 0) {
    timer_.cancel();
    return;
  }
  timer_.expires_after(std::chrono::milliseconds(milliseconds));
  timer_.async_wait([driver = weak_from_this()](boost::system::error_code error) {
    if (error) return;
    if (auto alive = driver.lock()) alive->act(CURL_SOCKET_TIMEOUT, 0);
  });
}

}  // namespace greeter::http_client

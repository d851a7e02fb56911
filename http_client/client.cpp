#include "http_client/client.hpp"

#include "platform/platform.hpp"

#include "http_client/trust_store.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace greeter::http_client {

namespace asio = boost::asio;
using asio::ip::tcp;
using FetchHandler = asio::any_completion_handler<void(FetchResult)>;

namespace {

FetchResult failure(std::string text) {
  return FetchResult(boost::system::in_place_error, std::move(text));
}

/// True when libcurl is ready; its global set-up runs once per process.
bool initialise_curl_once() {
  static std::once_flag once;
  static bool initialised = false;
  std::call_once(once, [] { initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return initialised;
}

/// Whether this libcurl was built with HTTP/2 (the Windows build is not): it refuses to be
/// asked for it otherwise.
bool speaks_http2() {
  static const bool speaks =
      (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2) != 0;
  return speaks;
}

}  // namespace

class Drivers;

/// What every context's driver shares. libcurl cannot share connections between threads, so each
/// context keeps a pool of its own; what a new connection needs (trust anchors, a TLS session to
/// resume, the server's address) is shared, behind one lock per kind of data.
struct ClientCore {
  explicit ClientCore(ClientSettings client_settings)
      : settings(std::move(client_settings)), trust(settings.ca_file) {
    if (!initialise_curl_once()) {
      unusable = "libcurl could not be initialised";
      return;
    }
    if (!trust.loaded()) {
      unusable = settings.ca_file.empty() ? "the system trust store could not be read"
                                          : "the CA file could not be read: " + settings.ca_file;
      return;
    }
    share = curl_share_init();
    const bool shared =
        share != nullptr &&
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &ClientCore::lock) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &ClientCore::unlock) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
    if (!shared) unusable = "libcurl could not be initialised";
  }
  ~ClientCore() {
    if (share != nullptr) curl_share_cleanup(share);
  }
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* core) {
    static_cast<ClientCore*>(core)->share_locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* core) {
    static_cast<ClientCore*>(core)->share_locks[data].unlock();
  }

  const ClientSettings settings;
  TrustStore trust;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::optional<std::string> unusable;  // why no GET can be made, when so
  // Connections idle in the pools of all contexts together, against settings.idle_connections.
  std::atomic<long> idle_connections{0};
  // Exchanges in flight on all contexts, and whether a crowd of them was since memory was last
  // given back: a flood spread over the threads is a crowd even where each thread saw few.
  std::atomic<std::size_t> in_flight{0};
  std::atomic<bool> crowded{false};

  struct Registration {
    Drivers* drivers;
    asio::any_io_executor executor;
  };
  std::mutex mutex;  // guards what follows
  bool stopped = false;
  std::vector<Registration> contexts;  // each context that has a driver of this client
};

namespace {

/// One exchange in flight: its easy handle and what it has read so far.
struct Transfer {
  Transfer(std::uint64_t transfer_id, std::size_t limit, FetchHandler waiter)
      : id(transfer_id), body_limit(limit), handler(std::move(waiter)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }

  const std::uint64_t id;
  CURL* easy = nullptr;
  std::string body;
  const std::size_t body_limit;
  bool over_body_limit = false;
  char error_text[CURL_ERROR_SIZE] = {};
  FetchHandler handler;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (length > transfer.body_limit - transfer.body.size()) {
    transfer.over_body_limit = true;
    return 0;  // curl ends the transfer with a write error
  }
  transfer.body.append(data, length);
  return length;
}

std::string failure_text(const Transfer& transfer, CURLcode code) {
  if (transfer.over_body_limit) {
    return "answer body longer than " + std::to_string(transfer.body_limit) + " bytes";
  }
  if (transfer.error_text[0] != '\0') return transfer.error_text;
  return curl_easy_strerror(code);
}

FetchResult outcome(Transfer& transfer, CURLcode code) {
  if (code != CURLE_OK) return failure(failure_text(transfer, code));
  FetchedResponse response;
  curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(transfer.body);
  return response;
}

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

}  // namespace

/// One context's multi handle and the connections it keeps, driven by that context's sockets and
/// a timer. Used on the context's thread only.
class Driver : public std::enable_shared_from_this<Driver> {
 public:
  Driver(std::shared_ptr<ClientCore> core, asio::any_io_executor executor)
      : core_(std::move(core)), executor_(std::move(executor)), timer_(executor_) {
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Driver::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  }

  ~Driver() {
    // At the context's end the waiters go with it; otherwise stop() answered them already.
    auto in_flight = std::move(in_flight_);
    core_->in_flight.fetch_sub(in_flight.size(), std::memory_order_relaxed);
    for (auto& [id, transfer] : in_flight) curl_multi_remove_handle(multi_, transfer->easy);
    in_flight.clear();
    if (multi_ != nullptr) curl_multi_cleanup(multi_);  // closes the pool's connections
    for (auto& [handle, watch] : sockets_) {
      if (watch->idle) count_idle(*watch, false);
      watch->gone = true;
      boost::system::error_code ignored;
      if (watch->owned) {
        watch->socket.close(ignored);
      } else {
        watch->socket.release(ignored);
      }
    }
  }

  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  bool ready() const { return multi_ != nullptr; }
  ClientCore& core() const { return *core_; }

  void start(std::string url, FetchHandler handler) {
    auto transfer =
        std::make_unique<Transfer>(++last_id_, core_->settings.body_limit, std::move(handler));
    transfer->easy = curl_easy_init();
    if (transfer->easy == nullptr || !configure(*transfer, url)) {
      complete(*transfer, failure("could not set up the request"));
      return;
    }
    if (const CURLMcode code = curl_multi_add_handle(multi_, transfer->easy); code != CURLM_OK) {
      complete(*transfer, failure(curl_multi_strerror(code)));
      return;
    }
    // Cancellation comes from this thread, from a handler, never from inside libcurl.
    if (auto slot = asio::get_associated_cancellation_slot(transfer->handler);
        slot.is_connected()) {
      slot.assign([driver = weak_from_this(), id = transfer->id](asio::cancellation_type) {
        if (auto alive = driver.lock()) alive->cancel(id);
      });
    }
    if (in_flight_.empty())
      work_ = asio::prefer(executor_, asio::execution::outstanding_work.tracked);
    in_flight_.emplace(transfer->id, std::move(transfer));
    constexpr std::size_t kCrowd = 64;
    if (core_->in_flight.fetch_add(1, std::memory_order_relaxed) + 1 >= kCrowd) {
      core_->crowded.store(true, std::memory_order_relaxed);
    }
    // Sends the request now rather than a turn of the context later.
    act(CURL_SOCKET_TIMEOUT, 0);
  }

  /// Every exchange in flight fails with `why`.
  void stop(const std::string& why) {
    auto in_flight = std::move(in_flight_);
    core_->in_flight.fetch_sub(in_flight.size(), std::memory_order_relaxed);
    for (auto& [id, transfer] : in_flight) {
      curl_multi_remove_handle(multi_, transfer->easy);
      complete(*transfer, failure(why));
    }
    became_quiet();
  }

 private:
  /// Ends the exchange at once, if it is still going: its connection is closed (or, over
  /// HTTP/2, its stream reset) and its waiter gets a failure.
  void cancel(std::uint64_t id) {
    if (auto transfer = remove(id)) complete(*transfer, failure("cancelled"));
    if (in_flight_.empty()) became_quiet();
  }

  /// Sets every option of one GET; false if curl refused any of them.
  bool configure(Transfer& transfer, const std::string& url) {
    const ClientSettings& settings = core_->settings;
    CURL* easy = transfer.easy;
    bool ok = true;
    auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
    set(curl_easy_setopt(easy, CURLOPT_URL, url.c_str()));
    set(curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer));
    set(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error_text));
    set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append_body));
    set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer));
    set(curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Driver::open_socket));
    set(curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this));
    set(curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Driver::close_socket));
    set(curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this));
    set(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
    set(curl_easy_setopt(easy, CURLOPT_USERAGENT, settings.user_agent.c_str()));
    set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L));
    set(curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 9L));  // ten requests at most
    // A redirect to plain http would trust an answer anyone on the path could have written.
    set(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
    set(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT,
                         static_cast<long>(settings.connect_limit.count())));
    set(curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(settings.time_limit.count())));
    set(curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L));
    set(curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L));
    set(curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L));
    set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
    ok = ok && core_->trust.apply(easy);
    set(curl_easy_setopt(easy, CURLOPT_SHARE, core_->share));
    set(curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip"));
    if (speaks_http2()) {
      set(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)));
    }
    set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));  // signals would hit any thread
    set(curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                         static_cast<long>(settings.idle_lifetime.count())));
    // No waiting for a busy connection to tell whether it multiplexes: a CAS server that
    // stalls one handshake would hold every other sign-in until that one gives up.
    set(curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 0L));
    return ok;
  }

  /// Hands libcurl the events of one socket (or its timeout) and collects what finished.
  void act(curl_socket_t socket, int events) {
    fit_pool_to_budget();
    int running = 0;
    curl_multi_socket_action(multi_, socket, events, &running);
    finish_done_transfers();
  }

  /// The process keeps at most settings.idle_connections idle, over all contexts: libcurl
  /// closes this pool's oldest idle connection when one comes back and the pool holds more than
  /// its in-use connections and the room the other pools leave. A pool that is used most keeps
  /// most, wherever the load happens to be.
  void fit_pool_to_budget() {
    const long limit = static_cast<long>(core_->settings.idle_connections);
    const long elsewhere = core_->idle_connections.load(std::memory_order_relaxed) - idle_;
    const long room = std::max(0L, limit - elsewhere);
    // 0 would mean no limit at all to libcurl.
    const long keep = std::max(1L, owned_ - idle_ + room);
    if (keep == max_connects_) return;
    max_connects_ = keep;
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, keep);
  }

  void finish_done_transfers() {
    int remaining = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &remaining)) {
      if (message->msg != CURLMSG_DONE) continue;
      const CURLcode code = message->data.result;
      char* owner = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
      if (owner == nullptr) continue;
      if (auto transfer = remove(reinterpret_cast<Transfer*>(owner)->id)) {
        complete(*transfer, outcome(*transfer, code));
      }
    }
    if (in_flight_.empty()) became_quiet();
  }

  /// Takes the transfer out of the multi handle; its easy handle goes with it.
  std::unique_ptr<Transfer> remove(std::uint64_t id) {
    auto found = in_flight_.find(id);
    if (found == in_flight_.end()) return nullptr;
    std::unique_ptr<Transfer> transfer = std::move(found->second);
    in_flight_.erase(found);
    core_->in_flight.fetch_sub(1, std::memory_order_relaxed);
    curl_multi_remove_handle(multi_, transfer->easy);
    return transfer;
  }

  /// The waiter resumes from the context's queue, never from inside libcurl.
  void complete(Transfer& transfer, FetchResult result) {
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
  void became_quiet() {
    work_ = nullptr;
    timer_.cancel();
    if (core_->in_flight.load(std::memory_order_relaxed) != 0) return;
    if (!core_->crowded.exchange(false, std::memory_order_relaxed)) return;
    platform::release_free_memory();
  }

  static curl_socket_t open_socket(void* driver, curlsocktype purpose, curl_sockaddr* address) {
    return static_cast<Driver*>(driver)->open_connection(purpose, *address);
  }

  static int close_socket(void* driver, curl_socket_t socket) {
    static_cast<Driver*>(driver)->close_connection(socket);
    return 0;
  }

  static int on_socket(CURL*, curl_socket_t socket, int what, void* driver, void*) {
    static_cast<Driver*>(driver)->watch(socket, what);
    return 0;
  }

  static int on_timer(CURLM*, long milliseconds, void* driver) {
    static_cast<Driver*>(driver)->set_timer(milliseconds);
    return 0;
  }

  /// Connections are Asio sockets of this context from the start, so their waits need no
  /// registration of their own, on Windows as on Linux.
  curl_socket_t open_connection(curlsocktype purpose, const curl_sockaddr& address) {
    if (purpose != CURLSOCKTYPE_IPCXN || address.socktype != SOCK_STREAM) return CURL_SOCKET_BAD;
    if (address.family != AF_INET && address.family != AF_INET6) return CURL_SOCKET_BAD;
    tcp::socket socket(executor_);
    boost::system::error_code error;
    socket.open(address.family == AF_INET6 ? tcp::v6() : tcp::v4(), error);
    if (error) return CURL_SOCKET_BAD;
    const curl_socket_t handle = socket.native_handle();
    sockets_.insert_or_assign(handle, std::make_shared<Watch>(std::move(socket), handle, true));
    ++owned_;
    return handle;
  }

  void close_connection(curl_socket_t handle) {
    auto found = sockets_.find(handle);
    if (found == sockets_.end()) return;
    Watch& watch = *found->second;
    if (watch.idle) count_idle(watch, false);
    watch.gone = true;
    boost::system::error_code ignored;
    watch.socket.close(ignored);
    sockets_.erase(found);
    --owned_;
  }

  void watch(curl_socket_t handle, int what) {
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

  void count_idle(Watch& watch, bool idle) {
    if (watch.idle == idle) return;
    watch.idle = idle;
    const long change = idle ? 1 : -1;
    idle_ += change;
    core_->idle_connections.fetch_add(change, std::memory_order_relaxed);
  }

  void arm(const std::shared_ptr<Watch>& watch) {
    wait_for(watch, CURL_POLL_IN, &Watch::reading, tcp::socket::wait_read);
    wait_for(watch, CURL_POLL_OUT, &Watch::writing, tcp::socket::wait_write);
  }

  /// One wait at a time in each direction, while libcurl wants that direction.
  void wait_for(const std::shared_ptr<Watch>& watch, int direction, bool Watch::*pending,
                tcp::socket::wait_type type) {
    if ((watch->wanted & direction) == 0 || (*watch).*pending) return;
    (*watch).*pending = true;
    watch->socket.async_wait(type, [driver = weak_from_this(), watch, direction,
                                    pending](boost::system::error_code error) {
      (*watch).*pending = false;
      if (auto alive = driver.lock()) alive->on_ready(watch, direction, error);
    });
  }

  void on_ready(const std::shared_ptr<Watch>& watch, int direction,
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

  void set_timer(long milliseconds) {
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

  const std::shared_ptr<ClientCore> core_;
  const asio::any_io_executor executor_;
  CURLM* multi_ = nullptr;
  asio::steady_timer timer_;  // libcurl's next timeout
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> sockets_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> in_flight_;
  std::uint64_t last_id_ = 0;
  long owned_ = 0;  // connections' sockets open
  long idle_ = 0;   // of them, those idle in the pool
  long max_connects_ = 0;
  asio::any_io_executor work_;  // keeps the context running while transfers are in flight
};

/// The drivers of one context, one per client that ran a GET there; they end with the context.
class Drivers final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit Drivers(asio::execution_context& context) : service(context) {}

  /// The client's driver on this context, made on first use; null with why when there is none.
  std::shared_ptr<Driver> driver_for(const std::shared_ptr<ClientCore>& core,
                                     const asio::any_io_executor& executor, std::string& why) {
    for (const auto& driver : drivers_) {
      if (&driver->core() == core.get()) return driver;
    }
    {
      std::lock_guard lock(core->mutex);
      if (core->stopped) {
        why = "client stopped";
        return nullptr;
      }
      core->contexts.push_back({this, executor});
    }
    auto driver = std::make_shared<Driver>(core, executor);
    if (!driver->ready()) {
      forget(*core);
      why = "libcurl could not be initialised";
      return nullptr;
    }
    drivers_.push_back(driver);
    return driver;
  }

  /// The client is going: its GETs here fail with `why` and its connections here close.
  void drop(ClientCore& core, const std::string& why) {
    auto found = std::find_if(drivers_.begin(), drivers_.end(),
                              [&core](const auto& driver) { return &driver->core() == &core; });
    if (found == drivers_.end()) return;
    const std::shared_ptr<Driver> driver = std::move(*found);
    drivers_.erase(found);
    forget(core);
    driver->stop(why);
  }

 private:
  /// The context is ending: its drivers go first, while its sockets and timers still work.
  void shutdown() override {
    auto drivers = std::move(drivers_);
    for (const auto& driver : drivers) forget(driver->core());
    drivers.clear();
  }

  void forget(ClientCore& core) {
    std::lock_guard lock(core.mutex);
    std::erase_if(core.contexts, [this](const auto& entry) { return entry.drivers == this; });
  }

  std::vector<std::shared_ptr<Driver>> drivers_;  // the context's thread only
};

asio::execution_context::id Drivers::id;

namespace {

void start_get(const std::shared_ptr<ClientCore>& core, const asio::any_io_executor& executor,
               std::string url, FetchHandler handler) {
  auto fail = [&executor, &handler](std::string why) {
    asio::post(executor, [handler = std::move(handler), why = std::move(why)]() mutable {
      std::move(handler)(failure(std::move(why)));
    });
  };
  if (core->unusable) return fail(*core->unusable);
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  if (!asio::has_service<Drivers>(context)) {
    // A context shuts its services down newest first; the drivers' sockets and timers need
    // theirs to outlast the drivers, so those are made before.
    const asio::steady_timer timer(executor);
    const tcp::socket socket(executor);
  }
  std::string why;
  const auto driver = asio::use_service<Drivers>(context).driver_for(core, executor, why);
  if (!driver) return fail(std::move(why));
  driver->start(std::move(url), std::move(handler));
}

}  // namespace

Client::Client(ClientSettings settings)
    : core_(std::make_shared<ClientCore>(std::move(settings))) {}

Client::~Client() {
  std::lock_guard lock(core_->mutex);
  core_->stopped = true;
  // Under the lock, so that no context ends between the look and the post.
  for (const auto& [drivers, executor] : core_->contexts) {
    asio::post(executor,
               [core = core_, drivers = drivers] { drivers->drop(*core, "client stopped"); });
  }
}

asio::awaitable<FetchResult> Client::get(std::string url) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(FetchResult)>(
      [&core = core_, &executor](FetchHandler handler, std::string target) {
        start_get(core, executor, std::move(target), std::move(handler));
      },
      asio::use_awaitable, std::move(url));
}

}  // namespace greeter::http_client

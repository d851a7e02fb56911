#include "http_client/client.hpp"

#include "platform/platform.hpp"

#include "http_client/trust_store.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace greeter::http_client {
namespace {

namespace asio = boost::asio;

using FetchHandler = asio::any_completion_handler<void(FetchResult)>;

/// Delivers one result to whoever waits for it, once, from the client thread. Keeps the waiter's
/// executor busy while the exchange is in flight, then posts the result to it so the waiter
/// never resumes on the client thread.
class Completion {
 public:
  Completion(FetchHandler handler, const asio::any_io_executor& waiter)
      : handler_(std::move(handler)),
        work_(asio::prefer(waiter, asio::execution::outstanding_work.tracked)) {}
  Completion(Completion&&) = default;
  // Moved only by construction: Boost 1.81's any_completion_handler mishandles move-assignment.
  Completion& operator=(Completion&&) = delete;

  void complete(FetchResult result) {
    asio::post(work_, [handler = std::move(handler_), result = std::move(result)]() mutable {
      // The exchange is over: a later cancellation of the waiter is not about it.
      asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(std::move(result));
    });
    // Released only once post has returned: until then the waiter's run() cannot return on its
    // own, so its io_context is not destroyed while this thread is still inside post. A context
    // stopped from outside returns from run() regardless, so its owner must destroy the client
    // before the context.
    work_ = nullptr;
  }

 private:
  FetchHandler handler_;
  asio::any_io_executor work_;  // tracks outstanding work while it is set
};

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

/// What every transfer of one client shares besides the settings.
struct SharedState {
  TrustStore* trust = nullptr;
  CURLSH* share = nullptr;  // TLS sessions, so that new connections resume them
};

struct Request {
  std::uint64_t id = 0;
  std::string url;
  Completion completion;
};

/// One exchange in flight: its easy handle and what it has read so far.
struct Transfer {
  Transfer(Request request, std::size_t limit)
      : id(request.id),
        url(std::move(request.url)),
        body_limit(limit),
        completion(std::move(request.completion)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  std::uint64_t id = 0;
  CURL* easy = nullptr;
  std::string url;
  std::string body;
  std::size_t body_limit = 0;
  bool over_body_limit = false;
  char error_text[CURL_ERROR_SIZE] = {};
  Completion completion;

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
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

/// Whether this libcurl was built with HTTP/2 (the Windows build is not): it refuses to be
/// asked for it otherwise.
bool speaks_http2() {
  static const bool speaks =
      (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2) != 0;
  return speaks;
}

/// Sets every option of one GET; false if curl refused any of them.
bool configure(Transfer& transfer, const ClientSettings& settings, const SharedState& shared) {
  CURL* easy = transfer.easy;
  bool ok = true;
  auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(easy, CURLOPT_URL, transfer.url.c_str()));
  set(curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer));
  set(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error_text));
  set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append_body));
  set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer));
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
  ok = ok && shared.trust->apply(easy);
  set(curl_easy_setopt(easy, CURLOPT_SHARE, shared.share));
  set(curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip"));
  if (speaks_http2()) {
    set(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)));
  }
  set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));  // signals would hit any thread of the process
  set(curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L));
  // No waiting for a busy connection to tell whether it multiplexes: a CAS server that
  // stalls one handshake would hold every other sign-in until that one gives up.
  set(curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 0L));
  return ok;
}

std::string failure_text(const Transfer& transfer, CURLcode code) {
  if (transfer.over_body_limit) {
    return "answer body longer than " + std::to_string(transfer.body_limit) + " bytes";
  }
  if (transfer.error_text[0] != '\0') return transfer.error_text;
  return curl_easy_strerror(code);
}

}  // namespace

/// Owns the multi handle and the thread that drives it; other threads only queue requests and
/// cancellations.
class Client::Engine {
 public:
  explicit Engine(ClientSettings settings)
      : settings_(std::move(settings)), trust_(settings_.ca_file) {
    if (!initialise_curl_once()) return;  // every GET then fails, see submit
    share_ = curl_share_init();
    if (share_ == nullptr ||
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
      return;
    }
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return;
    // Idle connections stay in the multi handle's pool so later GETs skip the TLS handshake.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 100L);
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    thread_ = std::thread([this] { run(); });
  }

  ~Engine() {
    if (multi_ != nullptr) {
      {
        std::lock_guard lock(mutex_);
        stopping_ = true;
      }
      curl_multi_wakeup(multi_);
      thread_.join();
      curl_multi_cleanup(multi_);
    }
    if (share_ != nullptr) curl_share_cleanup(share_);
  }

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  std::uint64_t new_id() { return next_id_.fetch_add(1) + 1; }

  void submit(std::uint64_t id, std::string url, Completion completion) {
    if (multi_ == nullptr) {
      completion.complete(failure("libcurl could not be initialised"));
      return;
    }
    if (!trust_.loaded()) {
      completion.complete(failure(settings_.ca_file.empty()
                                      ? "the system trust store could not be read"
                                      : "the CA file could not be read: " + settings_.ca_file));
      return;
    }
    bool queued = false;
    {
      std::lock_guard lock(mutex_);
      if (!stopping_) {
        queue_.push_back(Request{id, std::move(url), std::move(completion)});
        queued = true;
      }
    }
    if (!queued) {
      completion.complete(failure("client stopped"));
      return;
    }
    curl_multi_wakeup(multi_);
  }

  /// Ends the exchange at once, if it is still going: its connection is closed (or, over
  /// HTTP/2, its stream reset) and its waiter gets a failure.
  void cancel(std::uint64_t id) {
    if (multi_ == nullptr) return;
    {
      std::lock_guard lock(mutex_);
      cancelled_.push_back(id);
    }
    curl_multi_wakeup(multi_);
  }

 private:
  void run() {
    for (;;) {
      std::vector<Request> incoming;
      std::vector<std::uint64_t> cancelled;
      bool stopping = false;
      {
        std::lock_guard lock(mutex_);
        incoming.swap(queue_);
        cancelled.swap(cancelled_);
        stopping = stopping_;
      }
      if (stopping) {
        for (auto& request : incoming) request.completion.complete(failure("client stopped"));
        fail_all_in_flight();
        return;
      }
      for (auto& request : incoming) start(std::move(request));
      for (const std::uint64_t id : cancelled) abandon(id);
      int running = 0;
      curl_multi_perform(multi_, &running);
      finish_done_transfers();
      give_back_memory_when_quiet();
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  void start(Request request) {
    auto transfer = std::make_unique<Transfer>(std::move(request), settings_.body_limit);
    transfer->easy = curl_easy_init();
    if (transfer->easy == nullptr || !configure(*transfer, settings_, {&trust_, share_})) {
      transfer->completion.complete(failure("could not set up the request"));
      return;
    }
    if (CURLMcode code = curl_multi_add_handle(multi_, transfer->easy); code != CURLM_OK) {
      transfer->completion.complete(failure(curl_multi_strerror(code)));
      return;
    }
    const std::uint64_t id = transfer->id;
    in_flight_.emplace(id, std::move(transfer));
  }

  /// Takes the transfer out of the multi handle; its easy handle goes with it.
  std::unique_ptr<Transfer> remove(std::uint64_t id) {
    auto found = in_flight_.find(id);
    if (found == in_flight_.end()) return nullptr;
    std::unique_ptr<Transfer> transfer = std::move(found->second);
    in_flight_.erase(found);
    curl_multi_remove_handle(multi_, transfer->easy);
    return transfer;
  }

  /// After a crowd of exchanges (a burst, or a flood against a stalled CAS server) the
  /// allocator keeps what their connections used; the first quiet moment gives it back.
  void give_back_memory_when_quiet() {
    constexpr std::size_t kCrowd = 64;
    most_in_flight_ = std::max(most_in_flight_, in_flight_.size());
    if (!in_flight_.empty() || most_in_flight_ < kCrowd) return;
    most_in_flight_ = 0;
    platform::release_free_memory();
  }

  void abandon(std::uint64_t id) {
    // Already finished, or never started because it failed at once: nothing to do.
    if (auto transfer = remove(id)) transfer->completion.complete(failure("cancelled"));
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
        transfer->completion.complete(outcome(*transfer, code));
      }
    }
  }

  static FetchResult outcome(Transfer& transfer, CURLcode code) {
    if (code != CURLE_OK) return failure(failure_text(transfer, code));
    FetchedResponse response;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(transfer.body);
    return response;
  }

  void fail_all_in_flight() {
    for (auto& [id, transfer] : in_flight_) {
      curl_multi_remove_handle(multi_, transfer->easy);
      transfer->completion.complete(failure("client stopped"));
    }
    in_flight_.clear();
  }

  const ClientSettings settings_;
  TrustStore trust_;
  CURLSH* share_ = nullptr;  // client thread only, so it needs no locks
  CURLM* multi_ = nullptr;
  std::atomic<std::uint64_t> next_id_{0};
  std::mutex mutex_;
  std::vector<Request> queue_;                                              // guarded by mutex_
  std::vector<std::uint64_t> cancelled_;                                    // guarded by mutex_
  bool stopping_ = false;                                                   // guarded by mutex_
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> in_flight_;  // client thread only
  std::size_t most_in_flight_ = 0;  // since memory was last given back; client thread only
  std::thread thread_;
};

Client::Client(ClientSettings settings) : engine_(std::make_unique<Engine>(std::move(settings))) {}

Client::~Client() = default;

asio::awaitable<FetchResult> Client::get(std::string url) {
  // The result is posted to this coroutine's executor, never run on the client thread.
  const asio::any_io_executor own_executor = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(FetchResult)>(
      [engine = engine_.get()](FetchHandler handler, const asio::any_io_executor& waiter,
                               std::string target) {
        const std::uint64_t id = engine->new_id();
        // Cancellation comes from the waiter's own thread, which is inside this initiation
        // now, so it cannot arrive before the request is queued.
        if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected()) {
          slot.assign([engine, id](asio::cancellation_type) { engine->cancel(id); });
        }
        engine->submit(id, std::move(target), Completion(std::move(handler), waiter));
      },
      asio::use_awaitable, own_executor, std::move(url));
}

}  // namespace greeter::http_client

#include "http_client/client.hpp"

#include <curl/curl.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace greeter::http_client {
namespace {

namespace asio = boost::asio;

/// Delivers one result to whoever waits for it; called once, from the client thread.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(FetchResult result) = 0;
};

/// Keeps the waiter's executor busy while the exchange is in flight, then posts the result to it
/// so the waiter never resumes on the client thread.
template <class Handler>
class HandlerCompletion final : public Completion {
 public:
  explicit HandlerCompletion(Handler handler)
      : handler_(std::move(handler)), work_(asio::get_associated_executor(handler_)) {}

  void complete(FetchResult result) override {
    asio::post(work_.get_executor(),
               [handler = std::move(handler_), result = std::move(result)]() mutable {
                 std::move(handler)(std::move(result));
               });
    // Released only once post has returned: until then the waiter's run() cannot return on its
    // own, so its io_context is not destroyed while this thread is still inside post. A context
    // stopped from outside returns from run() regardless, so its owner must destroy the client
    // before the context.
    work_.reset();
  }

 private:
  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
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

struct Request {
  std::string url;
  std::unique_ptr<Completion> completion;
};

/// One exchange in flight: its easy handle and what it has read so far.
struct Transfer {
  CURL* easy = nullptr;
  std::string url;
  std::string body;
  std::size_t body_limit = 0;
  bool over_body_limit = false;
  char error_text[CURL_ERROR_SIZE] = {};
  std::unique_ptr<Completion> completion;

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

/// Sets every option of one GET; false if curl refused any of them.
bool configure(Transfer& transfer, const ClientSettings& settings) {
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
  set(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT,
                       static_cast<long>(settings.connect_limit.count())));
  set(curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(settings.time_limit.count())));
  set(curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L));
  set(curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L));
  set(curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
  if (!settings.ca_file.empty()) {
    set(curl_easy_setopt(easy, CURLOPT_CAINFO, settings.ca_file.c_str()));
  }
  set(curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip"));
  set(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)));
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

/// Owns the multi handle and the thread that drives it; other threads only queue requests.
class Client::Engine {
 public:
  explicit Engine(ClientSettings settings) : settings_(std::move(settings)) {
    if (!initialise_curl_once()) return;  // every GET then fails, see submit
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return;
    // Idle connections stay in the multi handle's pool so later GETs skip the TLS handshake.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 100L);
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    thread_ = std::thread([this] { run(); });
  }

  ~Engine() {
    if (multi_ == nullptr) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
  }

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void submit(std::string url, std::unique_ptr<Completion> completion) {
    if (multi_ == nullptr) {
      completion->complete(failure("libcurl could not be initialised"));
      return;
    }
    bool queued = false;
    {
      std::lock_guard lock(mutex_);
      if (!stopping_) {
        queue_.push_back(Request{std::move(url), std::move(completion)});
        queued = true;
      }
    }
    if (!queued) {
      completion->complete(failure("client stopped"));
      return;
    }
    curl_multi_wakeup(multi_);
  }

 private:
  void run() {
    for (;;) {
      std::vector<Request> incoming;
      bool stopping = false;
      {
        std::lock_guard lock(mutex_);
        incoming.swap(queue_);
        stopping = stopping_;
      }
      if (stopping) {
        for (auto& request : incoming) request.completion->complete(failure("client stopped"));
        fail_all_in_flight();
        return;
      }
      for (auto& request : incoming) start(std::move(request));
      int running = 0;
      curl_multi_perform(multi_, &running);
      finish_done_transfers();
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  void start(Request request) {
    auto transfer = std::make_unique<Transfer>();
    transfer->url = std::move(request.url);
    transfer->body_limit = settings_.body_limit;
    transfer->completion = std::move(request.completion);
    transfer->easy = curl_easy_init();
    if (transfer->easy == nullptr || !configure(*transfer, settings_)) {
      transfer->completion->complete(failure("could not set up the request"));
      return;
    }
    if (CURLMcode code = curl_multi_add_handle(multi_, transfer->easy); code != CURLM_OK) {
      transfer->completion->complete(failure(curl_multi_strerror(code)));
      return;
    }
    CURL* easy = transfer->easy;
    in_flight_.emplace(easy, std::move(transfer));
  }

  void finish_done_transfers() {
    int remaining = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &remaining)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode code = message->data.result;
      auto found = in_flight_.find(easy);
      if (found == in_flight_.end()) continue;
      std::unique_ptr<Transfer> transfer = std::move(found->second);
      in_flight_.erase(found);
      curl_multi_remove_handle(multi_, easy);
      transfer->completion->complete(outcome(*transfer, code));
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
    for (auto& [easy, transfer] : in_flight_) {
      curl_multi_remove_handle(multi_, easy);
      transfer->completion->complete(failure("client stopped"));
    }
    in_flight_.clear();
  }

  const ClientSettings settings_;
  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::vector<Request> queue_;                                      // guarded by mutex_
  bool stopping_ = false;                                           // guarded by mutex_
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> in_flight_;  // client thread only
  std::thread thread_;
};

Client::Client(ClientSettings settings) : engine_(std::make_unique<Engine>(std::move(settings))) {}

Client::~Client() = default;

asio::awaitable<FetchResult> Client::get(std::string url) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(FetchResult)>(
      [engine = engine_.get()](auto handler, std::string target) {
        engine->submit(std::move(target),
                       std::make_unique<HandlerCompletion<decltype(handler)>>(std::move(handler)));
      },
      asio::use_awaitable, std::move(url));
}

}  // namespace greeter::http_client

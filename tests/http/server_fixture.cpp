/*
 * Runs a real server on its own thread for each test and answers requests with a small handler
 * that picks the reply by path. SetUp wires the handler and the log callback to one shared
 * recorder, listens, then starts the serving thread; TearDown stops the server, joins that thread
 * and then destroys the server. The callbacks run on server threads while the test reads results
 * on its own, so the recorder's lists are read and written under its mutex.
 */
#include "tests/http/server_fixture.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <chrono>
#include <functional>
#include <mutex>

namespace greeter::http {
namespace {

constexpr std::size_t kEchoLimit = 1024 * 1024;

}  // namespace

// Owned jointly by the fixture and by the two callbacks given to the server, so it lives until the
// last of them lets go.
struct ServerTest::Recorder {
  mutable std::mutex mutex;
  std::vector<std::string> requests;
  std::vector<std::string> log;
  std::vector<std::string> watched;

  void record_request(const Request& request) {
    std::lock_guard lock(mutex);
    requests.push_back(std::string(request.method()) + " " + std::string(request.target()));
  }
  void record_log(std::string_view line) {
    std::lock_guard lock(mutex);
    log.emplace_back(line);
  }
  void record_watch(std::string outcome) {
    std::lock_guard lock(mutex);
    watched.push_back(std::move(outcome));
  }
};

namespace {

// A coroutine working on references: request and response must stay alive until it finishes,
// including while it is suspended in read_body.
boost::asio::awaitable<void> answer(Request& request, Response& response) {
  const std::string_view path = request.path();
  if (path == "/echo") {
    const BodyResult read = co_await request.read_body(kEchoLimit);
    if (read.failed) {
      response.status = 400;
      response.body = "body read failed";
    } else if (read.too_large) {
      response.status = 413;
      response.body = "body too large";
    } else {
      response.body =
          std::string(request.method()) + " " + std::string(request.target()) + "\n" + read.body;
    }
  } else if (path.starts_with("/bytes/")) {
    // For "/bytes/2048" the digits start at offset 7. When they don't parse or overflow,
    // from_chars leaves size at 0 and the body is empty.
    std::size_t size = 0;
    const std::string_view digits = path.substr(7);
    std::from_chars(digits.data(), digits.data() + digits.size(), size);
    response.body.assign(size, 'x');
  } else if (path == "/address") {
    response.body = request.client_address();
  } else if (path == "/thread") {
    response.body = std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()));
  } else if (path == "/unread") {
    response.body = "unread";
  } else if (path == "/line-breaks") {
    using namespace std::string_literals;
    // The s suffix keeps the length, so the NUL and "three" after it are part of the value; a
    // plain C string would end at "two".
    response.add_header("X-Note", "one\r\nSet-Cookie: evil=1\ntwo\0three"s);
    response.body = "ok";
  } else {
    response.body = "ok";
  }
}

// The callback is taken by value so that the coroutine frame owns it; the temporary built by the
// handler is gone before the wait ends.
boost::asio::awaitable<void> watch(Request& request, Response& response,
                                   std::function<void(std::string)> record) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer second(co_await boost::asio::this_coro::executor,
                                   std::chrono::seconds(1));
  // Whichever wait completes first cancels the other, and the index of the result tells which it
  // was: 0 for client_gone, 1 for the timer.
  const auto first =
      co_await (request.client_gone() || second.async_wait(boost::asio::use_awaitable));
  response.body = first.index() == 0 ? "gone" : "stayed";
  record(response.body);
}

}  // namespace

void ServerTest::SetUp() {
  recorder_ = std::make_shared<Recorder>();
  ServerSettings settings;
  // Port 0 lets the system pick a free port, which can be read back only after listen().
  settings.listen_address = "127.0.0.1:0";
  settings.threads = 2;
  settings.request_memory_budget = request_memory_budget();
  // Not a coroutine itself: it records the request at once, then returns the coroutine that
  // answers it.
  settings.handler = [recorder = recorder_](Request& request, Response& response) {
    recorder->record_request(request);
    if (request.path() == "/watch") {
      return watch(request, response,
                   [recorder](std::string outcome) { recorder->record_watch(std::move(outcome)); });
    }
    return answer(request, response);
  };
  settings.log = [recorder = recorder_](std::string_view line) { recorder->record_log(line); };
  server_ = std::make_unique<Server>(std::move(settings));
  // A failure here leaves SetUp before the thread starts, which is why TearDown checks joinable().
  ASSERT_EQ(server_->listen(), std::nullopt);
  port_ = server_->port();
  // The raw pointer stays valid because TearDown joins this thread before it resets server_.
  serving_ = std::thread([server = server_.get()] { server->serve(); });
}

void ServerTest::TearDown() {
  if (!server_) return;
  server_->stop();
  if (serving_.joinable()) serving_.join();
  server_.reset();
}

// Returns a copy made under the lock, so a test can poll it while requests are still being served.
std::vector<std::string> ServerTest::seen_requests() const {
  std::lock_guard lock(recorder_->mutex);
  return recorder_->requests;
}

std::vector<std::string> ServerTest::watch_outcomes() const {
  std::lock_guard lock(recorder_->mutex);
  return recorder_->watched;
}

std::vector<std::string> ServerTest::log_lines() const {
  std::lock_guard lock(recorder_->mutex);
  return recorder_->log;
}

}  // namespace greeter::http

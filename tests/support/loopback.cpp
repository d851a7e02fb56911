/*
 * Runs a test peer's coroutines on a background thread and looks up its replies by path. The
 * accept loop is handed to the context before the thread starts, since run() returns as soon as it
 * has no work.
 */
#include "tests/support/loopback.hpp"

#include "tests/support/loopback_listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace greeter::testing {

// The acceptor is declared before port_, so it is already constructed when this initializer opens
// it.
LoopbackThread::LoopbackThread(std::string_view who) : port_(listen_on_loopback(acceptor, who)) {}

LoopbackThread::~LoopbackThread() {
  stop();
}

void LoopbackThread::start(boost::asio::awaitable<void> accept_loop) {
  boost::asio::co_spawn(io, std::move(accept_loop), boost::asio::detached);
  thread_ = std::thread([this] { io.run(); });
}

void LoopbackThread::stop() {
  io.stop();
  if (thread_.joinable()) thread_.join();
}

void AnswerBook::on(std::string path, std::function<CannedAnswer(const SeenRequest&)> answer) {
  std::lock_guard lock(mutex_);
  answers_[std::move(path)] = std::move(answer);
}

CannedAnswer AnswerBook::answer(const SeenRequest& request) const {
  // A copy is taken under the lock, so an answer may itself call on() without deadlocking.
  std::function<CannedAnswer(const SeenRequest&)> answer;
  {
    std::lock_guard lock(mutex_);
    if (auto found = answers_.find(request.path); found != answers_.end()) answer = found->second;
  }
  if (!answer) return CannedAnswer{.status = 404, .body = "not found\n"};
  return answer(request);
}

}  // namespace greeter::testing

#include "tests/support/loopback.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <cstdio>
#include <cstdlib>

namespace greeter::testing {

LoopbackThread::LoopbackThread(std::string_view who) {
  using boost::asio::ip::tcp;
  boost::system::error_code error;
  acceptor.open(tcp::v4(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0}, error);
  if (!error) acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
  if (error) {
    std::fprintf(stderr, "%.*s: listen: %s\n", static_cast<int>(who.size()), who.data(),
                 error.message().c_str());
    std::abort();
  }
  port_ = acceptor.local_endpoint().port();
}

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
  std::function<CannedAnswer(const SeenRequest&)> answer;
  {
    std::lock_guard lock(mutex_);
    if (auto found = answers_.find(request.path); found != answers_.end()) answer = found->second;
  }
  if (!answer) return CannedAnswer{.status = 404, .body = "not found\n"};
  return answer(request);
}

}  // namespace greeter::testing

#pragma once
// What the stand-in servers of the tests share: a listener on 127.0.0.1 with its thread, and
// the table of canned answers by path.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "tests/support/fake_cas_server.hpp"

namespace greeter::testing {

/// An I/O context listening on an ephemeral port of 127.0.0.1, run by a thread of its own.
/// Its owner holds it as its first member, so that the context goes last, after what runs on
/// it; starts the accept loop once the rest of it is made; and stops it in its destructor.
class LoopbackThread {
 public:
  /// Listening when constructed; aborts the test program, naming `who`, if it cannot.
  explicit LoopbackThread(std::string_view who);
  ~LoopbackThread();
  LoopbackThread(const LoopbackThread&) = delete;
  LoopbackThread& operator=(const LoopbackThread&) = delete;

  unsigned short port() const { return port_; }
  /// Runs the accept loop, and everything it spawns, on the thread.
  void start(boost::asio::awaitable<void> accept_loop);
  /// Stops the context and waits for the thread; later calls do nothing.
  void stop();

  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io};

 private:
  unsigned short port_ = 0;
  std::thread thread_;
};

/// Canned answers by path, set by the test's thread and read by the server's.
class AnswerBook {
 public:
  void on(std::string path, std::function<CannedAnswer(const SeenRequest&)> answer);
  /// The answer for the request's path, run outside the lock; 404 for an unknown path.
  CannedAnswer answer(const SeenRequest& request) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::function<CannedAnswer(const SeenRequest&)>> answers_;  // guarded
};

}  // namespace greeter::testing

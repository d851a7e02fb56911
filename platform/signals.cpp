#include "platform/signals.hpp"

#include <boost/asio/post.hpp>

#include <utility>

#if defined(_WIN32)
#include <winsock2.h>
// clang-format off
#include <windows.h>
// clang-format on

#include <mutex>
#else
#include <systemd/sd-daemon.h>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#endif

namespace greeter::platform {

#if defined(_WIN32)

namespace {

struct ConsoleTarget {
  boost::asio::any_io_executor executor;
  std::function<void(SystemSignal)> received;
};

// The console's handler is one function for the process, run on a thread of the system's.
std::mutex handler_mutex;
std::shared_ptr<ConsoleTarget> handler_target;

BOOL WINAPI on_console_event(DWORD event) {
  std::string_view name;
  switch (event) {
    case CTRL_C_EVENT: name = "Ctrl-C"; break;
    case CTRL_BREAK_EVENT: name = "Ctrl-Break"; break;
    case CTRL_CLOSE_EVENT: name = "console close"; break;
    default: return FALSE;
  }
  {
    std::lock_guard lock(handler_mutex);
    if (!handler_target) return FALSE;
    boost::asio::post(handler_target->executor, [target = handler_target, name] {
      target->received(SystemSignal{SystemSignal::Kind::stop, name});
    });
  }
  // Windows ends the process as soon as this returns from a console close (and in any case a
  // few seconds later): waiting here gives the stop that time. The process's exit ends the wait.
  if (event == CTRL_CLOSE_EVENT) Sleep(INFINITE);
  return TRUE;
}

}  // namespace

struct SystemSignals::State {};

SystemSignals::SystemSignals(boost::asio::any_io_executor executor,
                             std::function<void(SystemSignal)> received) {
  std::lock_guard lock(handler_mutex);
  handler_target =
      std::make_shared<ConsoleTarget>(ConsoleTarget{std::move(executor), std::move(received)});
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

SystemSignals::~SystemSignals() {
  std::lock_guard lock(handler_mutex);
  SetConsoleCtrlHandler(on_console_event, FALSE);
  handler_target.reset();
}

void notify_service_manager(const char*) {}

#else

struct SystemSignals::State {
  State(boost::asio::any_io_executor executor, std::function<void(SystemSignal)> given)
      : signals(std::move(executor), SIGTERM, SIGINT, SIGHUP), received(std::move(given)) {}

  void wait() {
    signals.async_wait([this](const boost::system::error_code& error, int number) {
      if (error) return;  // cancelled: the signals are being given back
      if (number == SIGHUP) {
        received(SystemSignal{SystemSignal::Kind::hang_up, "SIGHUP"});
      } else {
        received(SystemSignal{SystemSignal::Kind::stop, number == SIGTERM ? "SIGTERM" : "SIGINT"});
      }
      wait();
    });
  }

  boost::asio::signal_set signals;
  std::function<void(SystemSignal)> received;
};

SystemSignals::SystemSignals(boost::asio::any_io_executor executor,
                             std::function<void(SystemSignal)> received)
    : state_(std::make_shared<State>(std::move(executor), std::move(received))) {
  state_->wait();
}

SystemSignals::~SystemSignals() {
  boost::system::error_code ignored;
  state_->signals.cancel(ignored);
}

void notify_service_manager(const char* state) {
  // Without NOTIFY_SOCKET it does nothing; a failure to tell is no reason to stop serving.
  sd_notify(0, state);
}

#endif

}  // namespace greeter::platform

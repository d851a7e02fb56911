#pragma once
// The system's requests to stop or to reload, delivered on an I/O context: SIGTERM, SIGINT and
// SIGHUP on Linux; Ctrl-C, Ctrl-Break and the console's close on Windows, which has no hang-up,
// and the service control manager's stop and shutdown when it runs the process as a service.
#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <string_view>

namespace greeter::platform {

struct SystemSignal {
  enum class Kind { stop, hang_up } kind;
  // "SIGTERM", "SIGINT", "SIGHUP"; "Ctrl-C", "Ctrl-Break", "console close", "service stop",
  // "system shutdown"
  std::string_view name;
};

class SystemSignals {
 public:
  // From now on each signal is handed to `received` on `executor`'s thread, instead of ending
  // the process, until this is destroyed (on that thread, or once its context has stopped).
  SystemSignals(boost::asio::any_io_executor executor, std::function<void(SystemSignal)> received);
  ~SystemSignals();
  SystemSignals(const SystemSignals&) = delete;
  SystemSignals& operator=(const SystemSignals&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Tells the service manager how the service stands ("READY=1", "STOPPING=1"): systemd, when it
// started the process with NOTIFY_SOCKET set; Windows' service control manager, when it started
// the process (running, stop pending); nothing elsewhere.
void notify_service_manager(const char* state);
// The stop's work is done: on Windows the service manager hears STOPPED now, not after the
// process's teardown, which it need not wait for; on Linux the exit tells systemd.
void report_stop_done();

// Runs `serve` and returns its exit status. When Windows' service control manager started the
// process, it does so as that service: it reports start, running (at READY=1), stop pending and
// stopped with the status, hands the manager's stop and shutdown to SystemSignals, and appends
// standard error to greeter\greeter.log in the ProgramData folder (C:\ProgramData), as a service
// has no console. Anywhere else it only calls `serve`.
int run_as_service(const std::function<int()>& serve);

}  // namespace greeter::platform

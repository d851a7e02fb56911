#pragma once
// The system's requests to stop or to reload, delivered on an I/O context: SIGTERM, SIGINT and
// SIGHUP on Linux; Ctrl-C, Ctrl-Break and the console's close on Windows, which has no hang-up.
#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <string_view>

namespace greeter::platform {

struct SystemSignal {
  enum class Kind { stop, hang_up } kind;
  std::string_view name;  // "SIGTERM", "SIGINT", "SIGHUP", "Ctrl-C", "Ctrl-Break", "console close"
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
// started the process with NOTIFY_SOCKET set; nothing elsewhere.
void notify_service_manager(const char* state);

}  // namespace greeter::platform

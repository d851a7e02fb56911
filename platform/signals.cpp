#include "platform/signals.hpp"

#include <boost/asio/post.hpp>

#include <utility>

#if defined(_WIN32)
#include <winsock2.h>
// clang-format off
#include <windows.h>
// clang-format on

#include <fcntl.h>
#include <io.h>
#include <shlobj.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <thread>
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

// The console's handler and the service's are one function each for the process, run on a
// thread of the system's; they hand their stop to whichever SystemSignals is alive.
std::mutex handler_mutex;
std::shared_ptr<ConsoleTarget> handler_target;

// False when nothing listens: the stop is not taken (and the process is ending anyway).
bool deliver_stop(std::string_view name) {
  std::lock_guard lock(handler_mutex);
  if (!handler_target) return false;
  boost::asio::post(handler_target->executor, [target = handler_target, name] {
    target->received(SystemSignal{SystemSignal::Kind::stop, name});
  });
  return true;
}

BOOL WINAPI on_console_event(DWORD event) {
  std::string_view name;
  switch (event) {
    case CTRL_C_EVENT: name = "Ctrl-C"; break;
    case CTRL_BREAK_EVENT: name = "Ctrl-Break"; break;
    case CTRL_CLOSE_EVENT: name = "console close"; break;
    default: return FALSE;
  }
  if (!deliver_stop(name)) return FALSE;
  // Windows ends the process as soon as this returns from a console close (and in any case a
  // few seconds later): waiting here gives the stop that time. The process's exit ends the wait.
  if (event == CTRL_CLOSE_EVENT) Sleep(INFINITE);
  return TRUE;
}

// The service, when the service control manager runs the process: its status handle and what
// it last reported, set from the service's thread, the I/O thread that stops and the
// dispatcher's thread alike.
struct ServiceRun {
  std::mutex mutex;
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status{};
  const std::function<int()>* serve = nullptr;
  int exit_status = 0;
};
ServiceRun service_run;

// A pending state's wait hint: time enough for the store's check at start, and for the drain
// (10 s unless built otherwise) at stop, as the unit's TimeoutStopSec gives it on Linux.
constexpr DWORD kStartWaitHintMs = 30'000;
constexpr DWORD kStopWaitHintMs = 30'000;

void report_service_status(DWORD state, int exit_status = 0) {
  std::lock_guard lock(service_run.mutex);
  if (service_run.handle == nullptr) return;
  SERVICE_STATUS& status = service_run.status;
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  // Pending states count up, so the manager sees progress; a pending stop does not go back.
  if (status.dwCurrentState == SERVICE_STOP_PENDING && state == SERVICE_RUNNING) return;
  status.dwCheckPoint =
      state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ? status.dwCheckPoint + 1 : 0;
  status.dwCurrentState = state;
  status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWaitHint = state == SERVICE_START_PENDING  ? kStartWaitHintMs
                      : state == SERVICE_STOP_PENDING ? kStopWaitHintMs
                                                      : 0;
  status.dwWin32ExitCode = exit_status == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  status.dwServiceSpecificExitCode = static_cast<DWORD>(exit_status);
  SetServiceStatus(service_run.handle, &status);
}

DWORD WINAPI on_service_control(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
    case SERVICE_CONTROL_STOP: deliver_stop("service stop"); return NO_ERROR;
    case SERVICE_CONTROL_SHUTDOWN: deliver_stop("system shutdown"); return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// A service's standard error leads nowhere: its lines go to a file an administrator can read,
// kept across runs. Where it cannot be opened they are lost, as before.
void log_to_program_data() {
  PWSTR folder = nullptr;
  const bool found = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder) == S_OK;
  std::wstring path = found ? folder : L"";
  CoTaskMemFree(folder);
  if (path.empty()) return;
  path += L"\\greeter";
  CreateDirectoryW(path.c_str(), nullptr);
  path += L"\\greeter.log";
  const int file =
      _wopen(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (file < 0) return;
  _dup2(file, 2);
  _close(file);
}

void WINAPI service_main(DWORD, LPWSTR* arguments) {
  const SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerExW(arguments[0], on_service_control, nullptr);
  if (handle == nullptr) {
    service_run.exit_status = 1;
    return;
  }
  {
    std::lock_guard lock(service_run.mutex);
    service_run.handle = handle;
  }
  report_service_status(SERVICE_START_PENDING);
  log_to_program_data();
  // Served on a thread of the C++ runtime's own, like every other thread of the process: the
  // manager's thread is not one, and the runtime's thread-local objects (each I/O thread's
  // list of idle connections, for one) are not torn down correctly on it.
  // The manager hears of the stop as soon as serving has ended: what is left of the process's
  // teardown is nothing it needs to wait for.
  std::thread([] {
    service_run.exit_status = (*service_run.serve)();
    report_service_status(SERVICE_STOPPED, service_run.exit_status);
  }).join();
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

void notify_service_manager(const char* state) {
  const std::string_view said(state);
  if (said == "READY=1") report_service_status(SERVICE_RUNNING);
  if (said == "STOPPING=1") report_service_status(SERVICE_STOP_PENDING);
}

void report_stop_done() {
  report_service_status(SERVICE_STOPPED);
}

int run_as_service(const std::function<int()>& serve) {
  service_run.serve = &serve;
  // The service's name is the manager's to give (a process of its own runs one service only).
  wchar_t any_name[] = L"";
  const SERVICE_TABLE_ENTRYW services[] = {{any_name, service_main}, {nullptr, nullptr}};
  // It returns once the service has stopped; at once, failing, when no manager started this
  // process (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT): from a console, it serves as ever.
  if (StartServiceCtrlDispatcherW(services)) return service_run.exit_status;
  return serve();
}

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

void report_stop_done() {}

int run_as_service(const std::function<int()>& serve) {
  return serve();
}

#endif

}  // namespace greeter::platform

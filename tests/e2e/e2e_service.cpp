// The service for the browser tests: the same assembly as the shipped program, but with
// the listen address, the CAS base URL and the CAS server's CA file taken from the
// command line, so a test can put its own CAS server in front of a real browser.
//
// Usage: e2e_service LISTEN_ADDRESS CAS_BASE_URL CA_FILE
// Sessions are kept where CAS_SESSION_STORE says, and GREETER_ADMIN_ADDRESS opens the admin
// listener, as in the shipped program.
// Writes "listening on HOST:PORT" to standard output once the port is open (port 0 picks
// a free one). Stops on SIGTERM or SIGINT as the shipped program does (gracefully; a second
// one at once), and when standard input reaches its end, so it never outlives a test runner
// that died without cleaning up.
#include "backend/environment.hpp"
#include "backend/log.hpp"
#include "backend/service.hpp"
#include "platform/platform.hpp"
#include "url/url.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

constexpr const char* kUsage = "usage: e2e_service LISTEN_ADDRESS CAS_BASE_URL CA_FILE\n";

// Turns the end of standard input into a stop signal.
void stop_when_input_ends() {
  std::thread([] {
    char buffer[256];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    kill(getpid(), SIGTERM);
  }).detach();
}

std::string host_of(const std::string& listen_address) {
  const auto colon = listen_address.rfind(':');
  const std::string host = listen_address.substr(0, colon);
  return host.empty() ? "0.0.0.0" : host;
}

}  // namespace

int main(int argc, char** argv) {
  // As the service does, so that memory figures taken with this runner match.
  greeter::platform::return_large_blocks_to_system();
  using namespace greeter;
  if (argc != 4) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto cas_base_url = url::parse_absolute_url(argv[2]);
  if (!cas_base_url) {
    std::fprintf(stderr, "%s\n%s", cas_base_url.error().c_str(), kUsage);
    return 2;
  }
  backend::ServiceSettings settings;
  settings.listen_address = argv[1];
  settings.cas_base_url = std::move(*cas_base_url);
  settings.ca_file = argv[3];
  settings.threads = 2;
  settings.log = backend::log_line;
  settings.handles_signals = true;
  if (const auto problem = backend::read_environment(settings)) {
    backend::log_line(*problem);
    return 1;
  }

  backend::Service service(settings);
  if (const auto error = service.listen()) {
    backend::log_line(*error);
    return 1;
  }
  std::printf("listening on %s:%u\n", host_of(settings.listen_address).c_str(),
              static_cast<unsigned>(service.port()));
  std::fflush(stdout);

  stop_when_input_ends();

  if (const auto error = service.serve()) {
    backend::log_line(*error);
    return 1;
  }
  return 0;
}

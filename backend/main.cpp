// The greeter service: greets users signed in through the organisation's CAS server.
#include "backend/log.hpp"
#include "backend/service.hpp"
#include "backend/signon/session_store_url.hpp"
#include "platform/platform.hpp"

#include <cstdlib>
#include <optional>
#include <string>

int main() {
  using namespace greeter;
  // Every connection needs a descriptor; the soft limit is often far below what is allowed.
  platform::raise_open_file_limit();
  // What slow clients made the process hold goes back to the system once they leave.
  platform::return_large_blocks_to_system();

  backend::ServiceSettings settings;
  settings.listen_address = ":8080";
  settings.cas_base_url = GREETER_CAS_BASE_URL;
  settings.service_base_url = GREETER_SERVICE_BASE_URL;
  settings.log = backend::log_line;
  // The service's one variable of its own: sessions shared by instances behind a balancer.
  std::optional<std::string> store_problem;
  if (const char* store = std::getenv("CAS_SESSION_STORE"); store != nullptr && *store != '\0') {
    if (auto address = signon::parse_session_store_url(store)) {
      settings.redis_sessions = std::move(*address);
    } else {
      store_problem = "session store: CAS_SESSION_STORE: " + address.error();
    }
  }
  backend::Service service(std::move(settings));

  // Written before the port is opened, so it shows even when binding then fails.
  backend::log_line("listening on :8080");
  if (store_problem) {
    backend::log_line(*store_problem);
    return 1;
  }
  if (const auto error = service.serve()) {
    backend::log_line(*error);
    return 1;
  }
  return 0;
}

// The greeter service: greets users signed in through the organisation's CAS server.
#include "backend/log.hpp"
#include "backend/service.hpp"
#include "platform/platform.hpp"

int main() {
  using namespace greeter;
  // Every connection needs a descriptor; the soft limit is often far below what is allowed.
  platform::raise_open_file_limit();

  backend::ServiceSettings settings;
  settings.listen_address = ":8080";
  settings.cas_base_url = GREETER_CAS_BASE_URL;
  settings.service_base_url = GREETER_SERVICE_BASE_URL;
  settings.log = backend::log_line;
  backend::Service service(std::move(settings));

  // Written before the port is opened, so it shows even when binding then fails.
  backend::log_line("listening on :8080");
  if (const auto error = service.serve()) {
    backend::log_line(*error);
    return 1;
  }
  return 0;
}

// The greeter service: greets users signed in through the organisation's CAS server.
#include "backend/environment.hpp"
#include "backend/log.hpp"
#include "backend/service.hpp"
#include "platform/platform.hpp"
#include "platform/signals.hpp"
#include "url/url.hpp"

#include <boost/system/result.hpp>

#include <string>
#include <string_view>

namespace {

using namespace greeter;

using Settings = boost::system::result<backend::ServiceSettings, std::string>;

Settings fatal(std::string line) {
  return Settings(boost::system::in_place_error, std::move(line));
}

// The settings built in and the variables, each parsed here once; else the fatal line
// for the first that does not parse. A value a deployment builds in can be wrong too.
Settings service_settings() {
  backend::ServiceSettings settings;
  settings.log = backend::log_line;
  settings.handles_signals = true;
  auto cas_base_url = url::parse_absolute_url(GREETER_CAS_BASE_URL);
  if (!cas_base_url) return fatal("CAS_BASE_URL: " + cas_base_url.error());
  settings.cas_base_url = std::move(*cas_base_url);
  if (const std::string_view service_base_url = GREETER_SERVICE_BASE_URL;
      !service_base_url.empty()) {
    auto public_address = url::parse_absolute_url(service_base_url);
    if (!public_address) return fatal("SERVICE_BASE_URL: " + public_address.error());
    settings.public_address = std::move(*public_address);
  }
  // The variables of its own: sessions shared by instances behind a balancer, the admin listener.
  if (auto problem = backend::read_environment(settings)) return fatal(std::move(*problem));
  return settings;
}

int serve() {
  // Every connection needs a descriptor; the soft limit is often far below what is allowed.
  platform::raise_open_file_limit();
  // What slow clients made the process hold goes back to the system once they leave.
  platform::return_large_blocks_to_system();

  auto settings = service_settings();
  // Written before the port is opened, so it shows even when binding then fails.
  backend::log_line("listening on " + std::string(backend::kListenAddress));
  if (!settings) {
    backend::log_line(settings.error());
    return 1;
  }
  backend::Service service(std::move(*settings));
  if (const auto error = service.serve()) {
    backend::log_line(*error);
    return 1;
  }
  return 0;
}

}  // namespace

// On Windows also as a service, when the service control manager starts it.
int main() {
  return platform::run_as_service(serve);
}

#include "backend/environment.hpp"

#include "http/server.hpp"
#include "redis/address_url.hpp"

#include <cstdlib>
#include <string_view>

namespace greeter::backend {
namespace {

std::optional<std::string_view> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return value;
}

// An address of its own, with the host given: the admin listener is for loopback or a private
// network, so it never binds every interface by leaving the host out.
std::optional<std::string> admin_address_error(std::string_view address) {
  if (address.starts_with(':')) return "the host is missing";
  return http::listen_address_error(address);
}

}  // namespace

std::optional<std::string> read_environment(ServiceSettings& settings) {
  if (const auto store = variable("CAS_SESSION_STORE")) {
    auto address = redis::parse_address_url(*store);
    if (!address) return "session store: CAS_SESSION_STORE: " + address.error();
    settings.redis_sessions = std::move(*address);
  }
  if (const auto admin = variable("GREETER_ADMIN_ADDRESS")) {
    if (const auto error = admin_address_error(*admin)) {
      return "GREETER_ADMIN_ADDRESS: " + *error + " (want host:port, such as 127.0.0.1:9180)";
    }
    settings.admin_address = std::string(*admin);
  }
  return std::nullopt;
}

}  // namespace greeter::backend

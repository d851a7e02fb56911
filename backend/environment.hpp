#pragma once
// The service's variables of its own, read at start-up.
#include "backend/service.hpp"

#include <optional>
#include <string>

namespace greeter::backend {

// Parses each variable that is set into `settings`, once: CAS_SESSION_STORE (sessions in a
// shared Redis) and GREETER_ADMIN_ADDRESS (the admin listener). The fatal line for the first
// that does not parse; nothing when all did.
std::optional<std::string> read_environment(ServiceSettings& settings);

}  // namespace greeter::backend

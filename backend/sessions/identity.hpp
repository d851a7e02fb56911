#pragma once
#include <memory>
#include <string>

namespace greeter::sessions {

// What a successful ticket validation yields; the service uses only the user name.
struct ValidatedIdentity {
  std::string user;  // exactly as the CAS server sent it, possibly empty
};

// Immutable and shared: a request keeps its identity alive even if another thread
// removes the ticket while the request is still using it.
using IdentityHandle = std::shared_ptr<const ValidatedIdentity>;

}  // namespace greeter::sessions

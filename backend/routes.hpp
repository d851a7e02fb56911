#pragma once
// The service's three routes. They keep no state; the gate has settled the session.
#include "backend/router.hpp"

namespace greeter::backend {

// Registers, in this order: "/healthz" ("ok", for health probes), "/" (every other path:
// "hello, " and the user name for a signed-in browser, the CAS login for anyone else) and
// "/logout" (ends the session here and sends the browser to the CAS logout).
void add_routes(Router& router);

}  // namespace greeter::backend

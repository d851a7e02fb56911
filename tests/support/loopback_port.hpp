#pragma once
// Ports for servers that tests start as child processes.

namespace greeter::testing {

// A loopback port nothing listens on right now; another process could still take it before
// the server does, so a caller tries a few.
unsigned short free_loopback_port();

}  // namespace greeter::testing

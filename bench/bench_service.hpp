#pragma once
// The run of a benchmark program that serves the whole service: until SIGINT or SIGTERM,
// or for a number of seconds.
#include "backend/service.hpp"

#include <signal.h>

#include <functional>
#include <string_view>

namespace greeter::bench {

// Blocks SIGINT and SIGTERM in the calling thread. Call it before any thread starts, so
// every thread inherits the mask and only the waiting main thread ever takes them.
sigset_t block_stop_signals();

// Serves on a thread of its own until one of `signals` or `seconds` have passed, calling
// `listening` once the service listens; then stops it. The exit status: 1 when it could not
// listen or serve (the reason written to standard error), else 0.
int serve_until_stopped(backend::ServiceSettings settings, const sigset_t& signals, long seconds,
                        const std::function<void()>& listening);

// One line to standard error, as the service's log.
void write_line(std::string_view text);

}  // namespace greeter::bench

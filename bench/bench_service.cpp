/*
 * Runs a service on a second thread while the calling thread waits for a stop signal or the time
 * limit, then stops it and turns the outcome into an exit status.
 */
#include "bench/bench_service.hpp"

#include <pthread.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

namespace greeter::bench {

sigset_t block_stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

void write_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
}

int serve_until_stopped(backend::ServiceSettings settings, const sigset_t& signals, long seconds,
                        const std::function<void()>& listening) {
  backend::Service service(std::move(settings));
  if (const auto error = service.listen()) {
    write_line(*error);
    return 1;
  }
  std::optional<std::string> serve_error;
  std::thread server([&] { serve_error = service.serve(); });
  listening();
  const timespec limit{static_cast<std::time_t>(seconds), 0};
  // The signals must already be blocked, or their default action could end the process before
  // stop() runs.
  sigtimedwait(&signals, nullptr, &limit);
  service.stop();
  // Joining first makes `serve_error`, which the server thread writes without a lock, ready to
  // read.
  server.join();
  if (serve_error) write_line(*serve_error);
  return serve_error ? 1 : 0;
}

}  // namespace greeter::bench

/*
 * Keeps one driver per client core for a context, found by the core's address, and mirrors each in
 * the core's `contexts` list under the core's mutex; `drivers_` itself has no lock.
 */
#include "http_client/drivers.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace greeter::http_client {

boost::asio::execution_context::id Drivers::id;

std::shared_ptr<Driver> Drivers::driver_for(const std::shared_ptr<ClientCore>& core,
                                            const boost::asio::any_io_executor& executor,
                                            std::string& why) {
  for (const auto& driver : drivers_) {
    if (&driver->core() == core.get()) return driver;
  }
  {
    std::lock_guard lock(core->mutex);
    if (core->stopped) {
      why = "client stopped";
      return nullptr;
    }
    // Added under the same lock that read `stopped`, so no entry joins a core already marked
    // stopped.
    core->contexts.push_back({this, executor});
  }
  auto driver = std::make_shared<Driver>(core, executor);
  if (!driver->ready()) {
    // Takes back the entry just added, since no driver stands behind it.
    forget(*core);
    why = "libcurl could not be initialised";
    return nullptr;
  }
  drivers_.push_back(driver);
  return driver;
}

void Drivers::drop(ClientCore& core, const std::string& why) {
  auto found = std::find_if(drivers_.begin(), drivers_.end(),
                            [&core](const auto& driver) { return &driver->core() == &core; });
  if (found == drivers_.end()) return;
  // This reference keeps the driver, and through it the core, alive until `stop` has queued the
  // failures.
  const std::shared_ptr<Driver> driver = std::move(*found);
  drivers_.erase(found);
  forget(core);
  driver->stop(why);
}

void Drivers::shutdown() {
  auto drivers = std::move(drivers_);
  // Entries go first, while each driver still holds its core; clearing then drops the waiters
  // unanswered.
  for (const auto& driver : drivers) forget(driver->core());
  drivers.clear();
}

void Drivers::forget(ClientCore& core) {
  std::lock_guard lock(core.mutex);
  std::erase_if(core.contexts, [this](const auto& entry) { return entry.drivers == this; });
}

}  // namespace greeter::http_client

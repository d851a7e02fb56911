#pragma once
// The drivers of one I/O context, one per client that ran a GET there; they end with the
// context.
#include "http_client/client_core.hpp"
#include "http_client/driver.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <memory>
#include <string>
#include <vector>

namespace greeter::http_client {

class Drivers final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit Drivers(boost::asio::execution_context& context) : service(context) {}

  /// The client's driver on this context, made on first use; null with why when there is none.
  std::shared_ptr<Driver> driver_for(const std::shared_ptr<ClientCore>& core,
                                     const boost::asio::any_io_executor& executor,
                                     std::string& why);

  /// The client is going: its GETs here fail with `why` and its connections here close.
  void drop(ClientCore& core, const std::string& why);

 private:
  /// The context is ending: its drivers go first, while its sockets and timers still work.
  void shutdown() override;

  void forget(ClientCore& core);

  std::vector<std::shared_ptr<Driver>> drivers_;  // the context's thread only
};

}  // namespace greeter::http_client

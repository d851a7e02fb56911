/*
 * Takes an acceptor through open, bind and listen with one shared error code, so the first failing
 * step skips the rest and its message is the one printed.
 */
#include "tests/support/loopback_listener.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace greeter::testing {

unsigned short listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor, std::string_view who) {
  using tcp = boost::asio::ip::tcp;
  boost::system::error_code error;
  acceptor.open(tcp::v4(), error);
  if (!error) acceptor.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0}, error);
  if (!error) acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
  if (error) {
    std::fprintf(stderr, "%s: listen: %s\n", std::string(who).c_str(), error.message().c_str());
    std::abort();
  }
  // Binding to port 0 let the system choose, so the real number is read back here.
  return acceptor.local_endpoint().port();
}

}  // namespace greeter::testing

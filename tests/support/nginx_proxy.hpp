#pragma once
// Debian's nginx as a reverse proxy of the test's own on a loopback port, in front of a local
// server, with keep-alive HTTP/1.1 connections upstream as deployments set it up. Killed with
// the object.
#include "tests/support/child_process.hpp"

#include <optional>
#include <string>

namespace greeter::testing {

class NginxProxy {
 public:
  explicit NginxProxy(unsigned short upstream_port);
  ~NginxProxy();
  NginxProxy(const NginxProxy&) = delete;
  NginxProxy& operator=(const NginxProxy&) = delete;

  // False when it could not be started (the test has a failure saying why).
  bool running() const { return proxy_.has_value(); }
  unsigned short port() const { return port_; }

 private:
  bool launch(unsigned short upstream_port);
  bool wait_until_ready();

  std::string directory_;
  unsigned short port_ = 0;
  std::optional<ChildProcess> proxy_;
};

}  // namespace greeter::testing

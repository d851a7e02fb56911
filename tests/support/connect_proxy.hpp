#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace greeter::testing {

/// Plain-HTTP CONNECT proxy on 127.0.0.1 that tunnels bytes, for tests of proxy use.
class ConnectProxy {
 public:
  /// Listening when constructed, on its own thread.
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"
  unsigned short port() const;

  /// CONNECT requests answered with a tunnel.
  std::size_t connects_served() const;
  /// The "host:port" of every CONNECT request received, refused ones included, in order.
  std::vector<std::string> connect_targets() const;
  /// When set, every later CONNECT is answered 403 and closed.
  void refuse(bool refusing);

 private:
  class State;
  std::unique_ptr<State> state_;
};

}  // namespace greeter::testing

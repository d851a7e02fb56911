#pragma once
// A TCP relay on 127.0.0.1 in front of a loopback port, that can cut every connection
// through it: the network between a service and its store failing while both run.
#include <memory>

namespace greeter::testing {

class TcpRelay {
 public:
  // Listening when constructed, on its own thread.
  explicit TcpRelay(unsigned short target_port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  unsigned short port() const;
  // While cut, the connections open when it is called are closed and each new one is
  // closed as soon as it is accepted. Takes effect before it returns.
  void cut(bool cutting);

 private:
  class State;
  std::unique_ptr<State> state_;
};

}  // namespace greeter::testing

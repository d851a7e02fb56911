#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "tests/support/fake_cas_server.hpp"

namespace greeter::testing {

/// HTTPS stand-in for the CAS server that speaks only HTTP/2 (offered through ALPN), on
/// 127.0.0.1 and a thread of its own, with the localhost certificate of test_certificates().
/// Of a canned answer it uses the status, body, headers and delay; each stream waits for its
/// own delay, so many answers can be pending on one connection at once.
class FakeH2CasServer {
 public:
  FakeH2CasServer();
  ~FakeH2CasServer();
  FakeH2CasServer(const FakeH2CasServer&) = delete;
  FakeH2CasServer& operator=(const FakeH2CasServer&) = delete;

  std::string base_url() const;  // "https://localhost:<port>/cas"

  /// Answers for one path such as "/cas/serviceValidate"; unknown paths answer 404.
  void on(std::string path, std::function<CannedAnswer(const SeenRequest&)> answer);
  /// Requests (streams) received so far.
  std::size_t requests() const;
  /// Connections accepted so far.
  std::size_t connections() const;
  /// Completed server-side TLS handshakes.
  std::size_t tls_handshakes() const;
  /// The most requests that were waiting for their answer at the same time.
  std::size_t most_requests_at_once() const;

 private:
  class State;
  std::unique_ptr<State> state_;
};

}  // namespace greeter::testing

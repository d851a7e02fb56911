#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/test_certificates.hpp"

namespace greeter::testing {

/// One request as the fake server read it; headers in received order, names as sent.
struct SeenRequest {
  std::string method;
  std::string target;
  std::string path;
  std::string query;  // after "?", still encoded
  std::vector<std::pair<std::string, std::string>> headers{};

  /// The first value of the header (names compared without case), or empty.
  std::string header(std::string_view name) const;
};

/// How the answer leaves the fake; all but `whole` misbehave on purpose.
enum class Delivery {
  whole,
  cut_off_midway,  // half the answer's bytes, then the connection closes
  reset,           // no answer: the connection is reset as soon as the request is read
  trickle,         // the answer one byte at a time, `trickle_pause` apart
  silent,          // no answer ever: the connection stays open until the client closes it
};

/// How the fake is reached.
enum class Scheme { https, http };

/// What the fake answers; a redirect is a 3xx status with a Location header.
struct CannedAnswer {
  int status = 200;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};
  bool gzip = false;                   // send the body gzip-compressed with Content-Encoding
  std::chrono::milliseconds delay{0};  // wait this long before answering
  Delivery delivery = Delivery::whole;
  std::chrono::milliseconds trickle_pause{0};
};

/// HTTPS stand-in for the CAS server on 127.0.0.1, serving keep-alive HTTP/1.1 on its own thread.
class FakeCasServer {
 public:
  /// Listening when constructed, with the localhost certificate of test_certificates(); over
  /// plain HTTP only when asked for.
  explicit FakeCasServer(Scheme scheme = Scheme::https);
  ~FakeCasServer();
  FakeCasServer(const FakeCasServer&) = delete;
  FakeCasServer& operator=(const FakeCasServer&) = delete;

  std::string base_url() const;  // "https://localhost:<port>/cas" (or "http://...")
  std::string ca_file() const;   // PEM of the test CA to trust
  unsigned short port() const;

  /// Answers for one path such as "/cas/serviceValidate"; unknown paths answer 404.
  void on(std::string path, std::function<CannedAnswer(const SeenRequest&)> answer);
  /// Everything asked so far, in order.
  std::vector<SeenRequest> requests() const;
  /// Completed server-side TLS handshakes.
  std::size_t tls_handshakes() const;
  /// Those of them that resumed an earlier TLS session.
  std::size_t resumed_handshakes() const;
  /// ClientHellos that offered a TLS session to resume, whether or not it was taken.
  std::size_t sessions_offered() const;
  /// Connections being served now: accepted (stalled ones aside) and not yet closed.
  std::size_t open_connections() const;
  /// Stops offering session resumption (tickets and the session cache) from now on.
  void refuse_session_resumption();
  /// Connections accepted so far, stalled ones included.
  std::size_t connections() const;
  /// The next `count` connections are accepted and then left waiting: not even the TLS
  /// handshake is answered.
  void stall_handshakes(std::size_t count);
  /// Each connection accepted from now on waits this long before its TLS handshake begins, as
  /// a server far away would.
  void delay_handshakes(std::chrono::milliseconds delay);
  /// Connections accepted from now on present this certificate.
  void use_certificate(const CertificateFiles& certificate);

 private:
  class State;
  std::unique_ptr<State> state_;
};

}  // namespace greeter::testing

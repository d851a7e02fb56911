#pragma once
// What every new TLS connection of a client is set up with: the trust anchors it verifies
// against, and a word to the client when the connection has a session others can resume. How
// depends on the TLS stack libcurl was built on: OpenSSL on Linux, Schannel on Windows.
#include <curl/curl.h>

#include <functional>
#include <memory>
#include <string>

namespace greeter::http_client {

class TlsSetup {
 public:
  /// Anchors from `ca_file` (PEM) when given, else from the system's trust settings.
  /// `on_session` is called on the connection's thread, from inside libcurl, for each session
  /// a server hands over; the Schannel build never calls it.
  TlsSetup(const std::string& ca_file, std::function<void()> on_session);
  ~TlsSetup();
  TlsSetup(const TlsSetup&) = delete;
  TlsSetup& operator=(const TlsSetup&) = delete;

  bool loaded() const;

  /// Sets the TLS options of one transfer; false if libcurl refused one.
  bool apply(CURL* easy);

 private:
  struct Anchors;
  std::unique_ptr<Anchors> anchors_;
};

}  // namespace greeter::http_client

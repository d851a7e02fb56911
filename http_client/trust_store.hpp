#pragma once
// The trust anchors every TLS connection of a client verifies against. How they are held
// depends on the TLS stack libcurl was built on: OpenSSL on Linux, Schannel on Windows.
#include <curl/curl.h>

#include <memory>
#include <string>

namespace greeter::http_client {

class TrustStore {
 public:
  /// From `ca_file` (PEM) when given, else from the system's trust settings.
  explicit TrustStore(const std::string& ca_file);
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  bool loaded() const;

  /// Sets the trust options of one transfer; false if libcurl refused one.
  bool apply(CURL* easy);

 private:
  struct Anchors;
  std::unique_ptr<Anchors> anchors_;
};

}  // namespace greeter::http_client

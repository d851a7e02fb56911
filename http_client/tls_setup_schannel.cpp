#include "http_client/tls_setup.hpp"

#include <cstdio>
#include <cstdlib>

namespace greeter::http_client {

/// Schannel verifies against the Windows certificate store itself; a PEM file, when one is
/// named, replaces that store for the client.
struct TlsSetup::Anchors {
  std::string ca_file;
  bool readable = true;
};

/// Without `ca_file`, SSL_CERT_FILE names one as on Linux; else the system store.
/// Schannel keeps its sessions out of libcurl's sight, so `on_session` is not called: the client
/// hears of its first connection when that one's GET ends.
TlsSetup::TlsSetup(const std::string& ca_file, std::function<void()>)
    : anchors_(std::make_unique<Anchors>()) {
  anchors_->ca_file = ca_file;
  if (anchors_->ca_file.empty()) {
    if (const char* named = std::getenv("SSL_CERT_FILE"); named != nullptr) {
      anchors_->ca_file = named;
    }
  }
  if (anchors_->ca_file.empty()) return;
  // Checked once here, as the Linux build reads its file once, so a missing one shows.
  std::FILE* file = std::fopen(anchors_->ca_file.c_str(), "rb");
  anchors_->readable = file != nullptr;
  if (file != nullptr) std::fclose(file);
}

TlsSetup::~TlsSetup() = default;

bool TlsSetup::loaded() const {
  return anchors_->readable;
}

bool TlsSetup::apply(CURL* easy) {
  const char* file = anchors_->ca_file.empty() ? nullptr : anchors_->ca_file.c_str();
  return curl_easy_setopt(easy, CURLOPT_CAINFO, file) == CURLE_OK;
}

}  // namespace greeter::http_client

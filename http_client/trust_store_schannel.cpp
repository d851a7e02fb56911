#include "http_client/trust_store.hpp"

#include <cstdio>
#include <cstdlib>

namespace greeter::http_client {

/// Schannel verifies against the Windows certificate store itself; a PEM file, when one is
/// named, replaces that store for the client.
struct TrustStore::Anchors {
  std::string ca_file;
  bool readable = true;
};

/// Without `ca_file`, SSL_CERT_FILE names one as on Linux; else the system store.
TrustStore::TrustStore(const std::string& ca_file) : anchors_(std::make_unique<Anchors>()) {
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

TrustStore::~TrustStore() = default;

bool TrustStore::loaded() const {
  return anchors_->readable;
}

bool TrustStore::apply(CURL* easy) {
  const char* file = anchors_->ca_file.empty() ? nullptr : anchors_->ca_file.c_str();
  return curl_easy_setopt(easy, CURLOPT_CAINFO, file) == CURLE_OK;
}

}  // namespace greeter::http_client

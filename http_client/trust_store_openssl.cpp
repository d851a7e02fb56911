#include "http_client/trust_store.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace greeter::http_client {
namespace {

/// Called by libcurl for each new TLS connection, before its handshake.
CURLcode install(CURL*, void* ssl_context, void* store_pointer) {
  auto* store = static_cast<X509_STORE*>(store_pointer);
  if (X509_STORE_up_ref(store) != 1) return CURLE_SSL_CERTPROBLEM;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_context), store);  // takes that reference
  return CURLE_OK;
}

}  // namespace

/// Parsed once and shared: reading the system bundle anew for each connection costs about
/// 20 ms and 1 MiB.
struct TrustStore::Anchors {
  X509_STORE* store = nullptr;
  ~Anchors() { X509_STORE_free(store); }
};

/// Without `ca_file`, OpenSSL's default bundle and directory, which SSL_CERT_FILE and
/// SSL_CERT_DIR can point elsewhere.
TrustStore::TrustStore(const std::string& ca_file) : anchors_(std::make_unique<Anchors>()) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return;
  const bool loaded = ca_file.empty() ? X509_STORE_set_default_paths(store) == 1
                                      : X509_STORE_load_file(store, ca_file.c_str()) == 1;
  if (!loaded) {
    X509_STORE_free(store);
    return;
  }
  anchors_->store = store;
}

TrustStore::~TrustStore() = default;

bool TrustStore::loaded() const {
  return anchors_->store != nullptr;
}

bool TrustStore::apply(CURL* easy) {
  bool ok = true;
  auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
  // libcurl would read its built-in bundle and directory for every connection; the client's
  // one store is installed instead.
  set(curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr));
  set(curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr));
  set(curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &install));
  set(curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, anchors_->store));
  return ok;
}

}  // namespace greeter::http_client

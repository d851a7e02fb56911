#include "http_client/tls_setup.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <utility>

namespace greeter::http_client {
namespace {

struct Installed {
  X509_STORE* store = nullptr;
  std::function<void()> on_session;
};

using NewSession = int (*)(SSL*, SSL_SESSION*);

/// libcurl's own callback, which keeps each new session in the share handle: the same for
/// every connection.
std::atomic<NewSession> libcurl_keeps{nullptr};

int watch_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int noticed(SSL* ssl, SSL_SESSION* session) {
  const NewSession keep = libcurl_keeps.load(std::memory_order_relaxed);
  const int kept = keep != nullptr ? keep(ssl, session) : 0;
  if (auto* installed =
          static_cast<Installed*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), watch_index()))) {
    installed->on_session();
  }
  return kept;
}

/// Called by libcurl for each new TLS connection, before its handshake.
CURLcode install(CURL*, void* ssl_context, void* installed_pointer) {
  auto& installed = *static_cast<Installed*>(installed_pointer);
  auto* context = static_cast<SSL_CTX*>(ssl_context);
  if (X509_STORE_up_ref(installed.store) != 1) return CURLE_SSL_CERTPROBLEM;
  SSL_CTX_set_cert_store(context, installed.store);  // takes that reference
  // libcurl has set its callback by now; without one there is no session to tell of, and
  // the client hears of its first connection when that one's GET ends.
  if (const NewSession keep = SSL_CTX_sess_get_new_cb(context);
      keep != nullptr && watch_index() >= 0 &&
      SSL_CTX_set_ex_data(context, watch_index(), &installed) == 1) {
    libcurl_keeps.store(keep, std::memory_order_relaxed);
    SSL_CTX_sess_set_new_cb(context, &noticed);
  }
  return CURLE_OK;
}

}  // namespace

/// Parsed once and shared: reading the system bundle anew for each connection costs about
/// 20 ms and 1 MiB.
struct TlsSetup::Anchors {
  Installed installed;
  ~Anchors() { X509_STORE_free(installed.store); }
};

/// Without `ca_file`, OpenSSL's default bundle and directory, which SSL_CERT_FILE and
/// SSL_CERT_DIR can point elsewhere.
TlsSetup::TlsSetup(const std::string& ca_file, std::function<void()> on_session)
    : anchors_(std::make_unique<Anchors>()) {
  anchors_->installed.on_session = std::move(on_session);
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return;
  const bool loaded = ca_file.empty() ? X509_STORE_set_default_paths(store) == 1
                                      : X509_STORE_load_file(store, ca_file.c_str()) == 1;
  if (!loaded) {
    X509_STORE_free(store);
    return;
  }
  anchors_->installed.store = store;
}

TlsSetup::~TlsSetup() = default;

bool TlsSetup::loaded() const {
  return anchors_->installed.store != nullptr;
}

bool TlsSetup::apply(CURL* easy) {
  bool ok = true;
  auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
  // libcurl would read its built-in bundle and directory for every connection; the client's
  // one store is installed instead.
  set(curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr));
  set(curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr));
  set(curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &install));
  set(curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &anchors_->installed));
  return ok;
}

}  // namespace greeter::http_client

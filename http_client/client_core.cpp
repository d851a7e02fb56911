/*
 * Sets up what the contexts of one client share: libcurl's global state, the trust store, and a
 * share handle for TLS sessions and DNS answers. A step that fails leaves its reason in `unusable`
 * instead of throwing, and GETs then fail with that text.
 */
#include "http_client/client_core.hpp"

#include <utility>

namespace greeter::http_client {
namespace {

/// True when libcurl is ready; its global set-up runs once per process.
bool initialise_curl_once() {
  static std::once_flag once;
  static bool initialised = false;
  std::call_once(once, [] { initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return initialised;
}

// `core` is the pointer registered as CURLSHOPT_USERDATA; `data` picks the mutex, so DNS lookups
// don't wait behind TLS sessions.
void lock(CURL*, curl_lock_data data, curl_lock_access, void* core) {
  static_cast<ClientCore*>(core)->share_locks[data].lock();
}

void unlock(CURL*, curl_lock_data data, void* core) {
  static_cast<ClientCore*>(core)->share_locks[data].unlock();
}

}  // namespace

// tls reads settings and its callback uses cold_start, so both must stay declared before it in the
// class.
ClientCore::ClientCore(ClientSettings client_settings)
    : settings(std::move(client_settings)),
      tls(settings.ca_file, [this] { cold_start.session_ready(); }) {
  if (!initialise_curl_once()) {
    unusable = "libcurl could not be initialised";
    return;
  }
  if (!tls.loaded()) {
    unusable = settings.ca_file.empty() ? "the system trust store could not be read"
                                        : "the CA file could not be read: " + settings.ca_file;
    return;
  }
  share = curl_share_init();
  const bool shared =
      share != nullptr && curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &lock) == CURLSHE_OK &&
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &unlock) == CURLSHE_OK &&
      curl_share_setopt(share, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
  if (!shared) unusable = "libcurl could not be initialised";
}

// The cleanup may still call lock and unlock; share_locks outlives this body, as members are
// destroyed after it.
ClientCore::~ClientCore() {
  if (share != nullptr) curl_share_cleanup(share);
}

bool speaks_http2() {
  static const bool speaks =
      (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2) != 0;
  return speaks;
}

}  // namespace greeter::http_client

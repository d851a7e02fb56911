#pragma once
// What every I/O context's driver of one client shares: the settings, the TLS set-up, the
// watch over a cold client's first connection, the libcurl share handle (TLS sessions, DNS
// answers) and the process-wide counts the pools keep.
#include "http_client/client.hpp"
#include "http_client/cold_start.hpp"
#include "http_client/tls_setup.hpp"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace greeter::http_client {

class Drivers;

/// libcurl cannot share connections between threads, so each context keeps a pool of its own;
/// what a new connection needs (trust anchors, a TLS session to resume, the server's address)
/// is shared, behind one lock per kind of data.
struct ClientCore {
  explicit ClientCore(ClientSettings client_settings);
  ~ClientCore();
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  const ClientSettings settings;
  ColdStart cold_start;
  TlsSetup tls;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::optional<std::string> unusable;  // why no GET can be made, when so
  // Connections idle in the pools of all contexts together, against settings.idle_connections.
  std::atomic<long> idle_connections{0};
  // Exchanges in flight on all contexts, and whether a crowd of them was since memory was last
  // given back: a flood spread over the threads is a crowd even where each thread saw few.
  std::atomic<std::size_t> in_flight{0};
  std::atomic<bool> crowded{false};

  struct Registration {
    Drivers* drivers;
    boost::asio::any_io_executor executor;
  };
  std::mutex mutex;  // guards what follows
  bool stopped = false;
  std::vector<Registration> contexts;  // each context that has a driver of this client
};

/// Whether this libcurl was built with HTTP/2 (the Windows build is not): it refuses to be
/// asked for it otherwise.
bool speaks_http2();

}  // namespace greeter::http_client

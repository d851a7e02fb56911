/*
 * Carries one HTTP GET through libcurl, from an empty easy handle to a response or an error. Setup
 * hands curl the transfer's own address as private pointer and write target, and its error buffer,
 * so the object must stay in place while the handle lives. As curl delivers the body, the write
 * callback gathers it under a size limit; the final result code then decides whether that body or
 * a failure text is returned.
 */
#include "http_client/transfer.hpp"

#include "http_client/client_core.hpp"

#include <utility>

namespace greeter::http_client {
namespace {

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // Compared by subtraction so that adding the two sizes cannot overflow; this relies on the body
  // never exceeding its limit. With a limit of 1000 and 900 bytes held, a piece of 100 is appended
  // and one of 101 refused whole. The bytes counted are those after gzip decoding.
  if (length > transfer.body_limit - transfer.body.size()) {
    transfer.over_body_limit = true;
    return 0;  // curl ends the transfer with a write error
  }
  transfer.body.append(data, length);
  return length;
}

// The limit comes first, since curl knows that case only as a write error. The error buffer starts
// zeroed, so an empty one means curl left no detail and its generic text serves.
std::string failure_text(const Transfer& transfer, CURLcode code) {
  if (transfer.over_body_limit) {
    return "answer body longer than " + std::to_string(transfer.body_limit) + " bytes";
  }
  if (transfer.error_text[0] != '\0') return transfer.error_text;
  return curl_easy_strerror(code);
}

}  // namespace

FetchResult failure(std::string text) {
  return FetchResult(boost::system::in_place_error, std::move(text));
}

Transfer::Transfer(std::uint64_t transfer_id, std::size_t limit, FetchHandler waiter)
    : id(transfer_id), body_limit(limit), handler(std::move(waiter)) {}

Transfer::~Transfer() {
  // Runs before the members are destroyed, so the buffers curl points to still exist during
  // cleanup.
  if (easy != nullptr) curl_easy_cleanup(easy);
}

// Call once per transfer: a second call would overwrite the handle and leak the first. After
// false, the destructor still frees the handle.
bool Transfer::configure(const std::string& url, ClientCore& core, const SocketHooks& sockets) {
  easy = curl_easy_init();
  if (easy == nullptr) return false;
  const ClientSettings& settings = core.settings;
  bool ok = true;
  // One refusal keeps `ok` false for good, though later options are still attempted.
  auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(easy, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(easy, CURLOPT_PRIVATE, this));
  set(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text));
  set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append_body));
  set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, this));
  set(curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, sockets.open));
  set(curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, sockets.owner));
  set(curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, sockets.close));
  set(curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, sockets.owner));
  set(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
  set(curl_easy_setopt(easy, CURLOPT_USERAGENT, settings.user_agent.c_str()));
  set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 9L));  // ten requests at most
  // A redirect to plain http would trust an answer anyone on the path could have written.
  set(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT,
                       static_cast<long>(settings.connect_limit.count())));
  set(curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(settings.time_limit.count())));
  set(curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L));
  set(curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L));
  set(curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
  ok = ok && core.tls.apply(easy);
  set(curl_easy_setopt(easy, CURLOPT_SHARE, core.share));
  set(curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip"));
  if (speaks_http2()) {
    set(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)));
  }
  set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));  // signals would hit any thread
  set(curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                       static_cast<long>(settings.idle_lifetime.count())));
  // No waiting for a busy connection to tell whether it multiplexes: a CAS server that
  // stalls one handshake would hold every other sign-in until that one gives up.
  set(curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 0L));
  return ok;
}

// An HTTP error status such as 404 counts as an answer here, its status passed on; only curl's own
// failures become errors.
FetchResult Transfer::outcome(CURLcode code) {
  if (code != CURLE_OK) return failure(failure_text(*this, code));
  FetchedResponse response;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  // Moves the body out, so a successful outcome can be taken only once.
  response.body = std::move(body);
  return response;
}

}  // namespace greeter::http_client

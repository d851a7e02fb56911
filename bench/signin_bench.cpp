// Serves the whole service on 127.0.0.1:18090 against an in-process stand-in CAS server
// that accepts every ticket (except those starting "ST-silent", which it never answers), so a
// load generator can measure ticket sign-ins end to end.
// Runs until SIGINT or SIGTERM, or for the given number of seconds (default 120), then
// prints what the CAS server saw: how many TLS handshakes and validation requests. A
// second argument, a redis:// or redis-sentinel:// address as CAS_SESSION_STORE takes, keeps
// the sessions in that Redis instead of memory.
#include "backend/service.hpp"
#include "backend/signon/session_store_url.hpp"
#include "bench/bench_service.hpp"
#include "bench/bench_support.hpp"
#include "tests/support/cas_bodies.hpp"
#include "tests/support/fake_cas_server.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kListenAddress = "127.0.0.1:18090";
constexpr std::string_view kUser = "bench-user";
constexpr long kDefaultSeconds = 120;
constexpr long kLongestSeconds = 3600;

}  // namespace

int main(int argc, char** argv) {
  using namespace greeter;
  const auto seconds = bench::number_argument(argc, argv, kDefaultSeconds, kLongestSeconds, 2);
  const auto store =
      argc > 2 ? std::optional(signon::parse_session_store_url(argv[2])) : std::nullopt;
  if (!seconds || (store && !*store)) {
    std::fprintf(stderr, "usage: %s [seconds, 1..%ld [redis://... | redis-sentinel://...]]\n",
                 argv[0], kLongestSeconds);
    return 2;
  }

  const sigset_t stop_signals = bench::block_stop_signals();

  testing::FakeCasServer cas;
  cas.on("/cas/serviceValidate", [](const testing::SeenRequest& request) {
    // The flood's bogus tickets meet a CAS server that never answers.
    if (request.query.find("ticket=ST-silent") != std::string::npos) {
      return testing::CannedAnswer{.delivery = testing::Delivery::silent};
    }
    return testing::CannedAnswer{200, testing::cas_success_body(kUser)};
  });

  backend::ServiceSettings settings;
  settings.listen_address = std::string(kListenAddress);
  settings.cas_base_url = *url::parse_absolute_url(cas.base_url());
  settings.ca_file = cas.ca_file();
  settings.threads = 2;
  settings.log = bench::write_line;
  if (store) settings.redis_sessions = **store;
  const int status = bench::serve_until_stopped(std::move(settings), stop_signals, *seconds, [&] {
    std::printf("listening on %.*s\ncas_port %u\n", static_cast<int>(kListenAddress.size()),
                kListenAddress.data(), static_cast<unsigned>(cas.port()));
    std::fflush(stdout);
  });
  std::printf("tls_handshakes %zu\nvalidation_requests %zu\n", cas.tls_handshakes(),
              cas.requests().size());
  return status;
}

// Serves the whole service on 127.0.0.1:18090 against an in-process stand-in CAS server
// that accepts every ticket (except those starting "ST-silent", which it never answers), so a
// load generator can measure ticket sign-ins end to end.
// Runs until SIGINT or SIGTERM, or for the given number of seconds (default 120), then
// prints what the CAS server saw: how many TLS handshakes and validation requests. A
// second argument, a redis:// or redis-sentinel:// address as CAS_SESSION_STORE takes, keeps
// the sessions in that Redis instead of memory.
// The environment can change the set-up (bench/signin uses it):
//   SIGNIN_LISTEN         host:port to listen on instead of 127.0.0.1:18090
//   SIGNIN_THREADS        I/O threads; 0: one per processor of the affinity mask (default 2)
//   SIGNIN_CAS_URL        an outside CAS server instead of the one in the process (with
//   SIGNIN_CA_FILE        the CA file that trusts it); it counts nothing, so the counts are 0
//   SIGNIN_CAS_DELAY_MS   "LOW-HIGH": the CAS server in the process answers each validation
//                         after a random pause in that range; tickets "ST-bogus..." fail
//   SIGNIN_ADDRESS_HEADER a request header that names the browser's address, for its share
//                         of the validations (the bench's browsers all come from loopback)
#include "backend/service.hpp"
#include "bench/bench_service.hpp"
#include "bench/bench_support.hpp"
#include "redis/address_url.hpp"
#include "tests/support/cas_bodies.hpp"
#include "tests/support/fake_cas_server.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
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
  const auto store = argc > 2 ? std::optional(redis::parse_address_url(argv[2])) : std::nullopt;
  if (!seconds || (store && !*store)) {
    std::fprintf(stderr, "usage: %s [seconds, 1..%ld [redis://... | redis-sentinel://...]]\n",
                 argv[0], kLongestSeconds);
    return 2;
  }

  const sigset_t stop_signals = bench::block_stop_signals();

  long low_delay = 0;
  long high_delay = 0;
  if (const char* delay = std::getenv("SIGNIN_CAS_DELAY_MS")) {
    std::sscanf(delay, "%ld-%ld", &low_delay, &high_delay);
  }
  std::mutex random_mutex;
  std::minstd_rand random(12345);
  testing::FakeCasServer cas;
  cas.on("/cas/serviceValidate", [&](const testing::SeenRequest& request) {
    // The flood's bogus tickets meet a CAS server that never answers.
    if (request.query.find("ticket=ST-silent") != std::string::npos) {
      return testing::CannedAnswer{.delivery = testing::Delivery::silent};
    }
    testing::CannedAnswer answer{200, testing::cas_success_body(kUser)};
    if (request.query.find("ticket=ST-bogus") != std::string::npos) {
      answer.body = testing::cas_failure_body();
    }
    if (high_delay > 0) {
      std::lock_guard lock(random_mutex);
      answer.delay = std::chrono::milliseconds(
          std::uniform_int_distribution<long>(low_delay, std::max(low_delay, high_delay))(random));
    }
    return answer;
  });

  backend::ServiceSettings settings;
  const char* listen_address = std::getenv("SIGNIN_LISTEN");
  settings.listen_address = listen_address ? listen_address : std::string(kListenAddress);
  const char* outside_cas = std::getenv("SIGNIN_CAS_URL");
  if (outside_cas != nullptr && *outside_cas == '\0') outside_cas = nullptr;
  const char* outside_ca = std::getenv("SIGNIN_CA_FILE");
  settings.cas_base_url = *url::parse_absolute_url(outside_cas ? outside_cas : cas.base_url());
  settings.ca_file = outside_cas && outside_ca ? outside_ca : cas.ca_file();
  const char* threads = std::getenv("SIGNIN_THREADS");
  settings.threads = threads ? static_cast<unsigned>(std::atoi(threads)) : 2;
  const char* address_header = std::getenv("SIGNIN_ADDRESS_HEADER");
  if (address_header != nullptr && *address_header != '\0') {
    settings.client_address = [name = std::string(address_header)](const http::Request& request) {
      return request.first_header(name).value_or("");
    };
  }
  settings.log = bench::write_line;
  if (store) settings.redis_sessions = **store;
  const std::string listening = settings.listen_address;
  const int status = bench::serve_until_stopped(std::move(settings), stop_signals, *seconds, [&] {
    std::printf("listening on %s\ncas_port %u\n", listening.c_str(),
                static_cast<unsigned>(cas.port()));
    std::fflush(stdout);
  });
  std::printf("tls_handshakes %zu\nvalidation_requests %zu\n", cas.tls_handshakes(),
              cas.requests().size());
  return status;
}

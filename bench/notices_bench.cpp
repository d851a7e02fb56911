// Serves the whole service on 127.0.0.1:18095 against an in-process stand-in CAS server
// for the logout-notice benchmarks (bench/notices): every ticket is accepted for the user
// named by the ticket itself, and those starting "ST-slow" only after the given number of
// milliseconds, so that a notice can race its validation.
// Usage: notices_bench SECONDS SLOW_MILLISECONDS [redis://...]. Runs until SIGINT or
// SIGTERM, or for SECONDS.
#include "bench/bench_service.hpp"
#include "platform/platform.hpp"
#include "redis/address_url.hpp"
#include "tests/support/cas_bodies.hpp"
#include "tests/support/fake_cas_server.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kListenAddress = "127.0.0.1:18095";

std::optional<long> number(const char* text, long most) {
  long value = 0;
  const std::string_view view(text);
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (error != std::errc() || end != view.data() + view.size() || value < 0 || value > most)
    return std::nullopt;
  return value;
}

// The ticket parameter's value, which the bench's tickets keep free of escapes.
std::string ticket_of(const std::string& query) {
  const auto at = ("&" + query).find("&ticket=");
  if (at == std::string::npos) return "";
  const std::string rest = query.substr(at + 7);
  return rest.substr(0, rest.find('&'));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace greeter;
  const auto seconds = argc > 1 ? number(argv[1], 3600) : std::nullopt;
  const auto slow = argc > 2 ? number(argv[2], 600000) : std::nullopt;
  const auto store = argc > 3 ? std::optional(redis::parse_address_url(argv[3])) : std::nullopt;
  if (!seconds || !slow || argc > 4 || (store && !*store)) {
    std::fprintf(stderr, "usage: %s SECONDS SLOW_MILLISECONDS [redis://...]\n", argv[0]);
    return 2;
  }

  // As the service's main does.
  platform::return_large_blocks_to_system();

  const sigset_t stop_signals = bench::block_stop_signals();

  testing::FakeCasServer cas;
  const std::chrono::milliseconds slow_delay(*slow);
  cas.on("/cas/serviceValidate", [slow_delay](const testing::SeenRequest& request) {
    const std::string ticket = ticket_of(request.query);
    testing::CannedAnswer answer{200, testing::cas_success_body(ticket)};
    if (ticket.starts_with("ST-slow")) answer.delay = slow_delay;
    return answer;
  });

  backend::ServiceSettings settings;
  settings.listen_address = std::string(kListenAddress);
  settings.cas_base_url = *url::parse_absolute_url(cas.base_url());
  settings.ca_file = cas.ca_file();
  settings.log = bench::write_line;
  if (store) settings.redis_sessions = **store;
  return bench::serve_until_stopped(std::move(settings), stop_signals, *seconds, [] {
    std::printf("listening on %.*s\n", static_cast<int>(kListenAddress.size()),
                kListenAddress.data());
    std::fflush(stdout);
  });
}

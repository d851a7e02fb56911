#pragma once
// What the service counts as it serves: requests, ticket validations and logout notices, by
// labels from the fixed tables below. Each I/O thread counts into a table of its own, with no
// lock and no shared cache line, and the tables are summed only when someone asks (a scrape).
// Counting is off until turned on at start-up (with the admin listener): off, each call
// returns at once and the clock is not read.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace greeter::metrics {

using Clock = std::chrono::steady_clock;

enum class Route { healthz, greeting, logout, notice };
inline constexpr std::array<std::string_view, 4> kRouteNames{"healthz", "greeting", "logout",
                                                             "notice"};
// The status class of a reply: 2xx, 3xx, 4xx, 5xx.
inline constexpr std::array<std::string_view, 4> kStatusClassNames{"2xx", "3xx", "4xx", "5xx"};

enum class ValidationOutcome {
  success,    // the CAS server named the user
  failure,    // it refused the ticket, or did not answer as it should
  refused,    // not attempted: too many sign-ins at once (503)
  abandoned,  // the browser left before the answer
};
inline constexpr std::array<std::string_view, 4> kValidationOutcomeNames{"success", "failure",
                                                                         "refused", "abandoned"};

enum class NoticeOutcome {
  removed,        // the ticket was known and is logged out
  unknown,        // nothing was signed in with the ticket
  rejected,       // the document was refused (500)
  store_failure,  // the store did not answer (500; the removal is retried)
};
inline constexpr std::array<std::string_view, 4> kNoticeOutcomeNames{"removed", "unknown",
                                                                     "rejected", "store_failure"};

// Upper bounds of the histograms' buckets, in seconds. Requests take microseconds unless they
// wait on the store or the CAS server; validations take what the CAS server takes, up to the
// validation time limit.
inline constexpr std::array<double, 16> kRequestBuckets{
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
    0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10};
inline constexpr std::array<double, 13> kValidationBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                           1,     2.5,  5,     10,   30,  60};

// From start-up on; not turned off again.
void turn_on();
bool counting();

// When a request or a validation starts: now while counting, else the epoch (no clock read).
Clock::time_point start();

void count_request(Route route, unsigned status, Clock::time_point started);
void count_validation(ValidationOutcome outcome, Clock::time_point started);
void count_notice(NoticeOutcome outcome);

// Counts one request as it ends: its route, the status its reply has by then, and how long it
// took from here.
class RequestTally {
 public:
  RequestTally(Route route, const unsigned& status)
      : route_(route), status_(status), started_(start()) {}
  ~RequestTally() { count_request(route_, status_, started_); }
  RequestTally(const RequestTally&) = delete;
  RequestTally& operator=(const RequestTally&) = delete;

  void set_route(Route route) { route_ = route; }

 private:
  Route route_;
  const unsigned& status_;
  const Clock::time_point started_;
};

template <std::size_t kBuckets>
struct HistogramTotals {
  std::array<std::uint64_t, kBuckets + 1> buckets{};  // not cumulative; the last is +Inf's
  std::uint64_t count = 0;
  double sum_seconds = 0;
};

// Every thread's table summed: what has been counted in the process so far.
struct Totals {
  std::array<std::array<std::uint64_t, 4>, 4> requests{};  // [route][status class]
  HistogramTotals<kRequestBuckets.size()> request_duration;
  std::array<std::uint64_t, 4> validations{};
  HistogramTotals<kValidationBuckets.size()> validation_duration;
  std::array<std::uint64_t, 4> notices{};
};
Totals totals();

}  // namespace greeter::metrics

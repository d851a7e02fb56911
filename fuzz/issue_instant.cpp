// The date-time forms CAS servers write: a logout notice's IssueInstant, RFC 3339 and the
// authenticationDate. Parsed moments keep their sub-second part in range, an RFC 3339 text is
// also a valid authenticationDate and IssueInstant of the same moment, and error texts stay short.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/cas/date_time.hpp"
#include "fuzz/check.hpp"

namespace {

using namespace greeter::cas;
using greeter::fuzz::check;

// Error texts quote at most 128 bytes of the value, four bytes each when escaped.
constexpr std::size_t kMaxErrorLength = 128 * 4 + 100;

void check_result(const DateTimeResult& result) {
  if (!result) {
    check(!result.error().empty() && result.error().size() <= kMaxErrorLength);
    return;
  }
  check(result->subsecond >= std::chrono::nanoseconds{0} &&
        result->subsecond < std::chrono::seconds{1});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = greeter::fuzz::as_text(data, size);
  const auto issue_instant = parse_issue_instant(text);
  check_result(issue_instant);
  const auto rfc3339 = parse_rfc3339(text);
  check_result(rfc3339);
  const auto authentication_date = parse_cas_authentication_date(text);
  check_result(authentication_date);
  if (rfc3339) {
    check(authentication_date && *authentication_date == *rfc3339);
    check(issue_instant && *issue_instant == *rfc3339);
  }
  return 0;
}

// A single-logout notice's LogoutRequest document. A ticket to log out only comes from a
// document that reads, whose IssueInstant parses, and it is that document's SessionIndex.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/cas/date_time.hpp"
#include "backend/cas/logout_request.hpp"
#include "fuzz/check.hpp"

using greeter::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view xml = greeter::fuzz::as_text(data, size);
  const auto request = greeter::cas::read_logout_request(xml);
  const auto ticket = greeter::cas::ticket_to_log_out(xml);
  if (!ticket) {
    check(!ticket.error().empty());
    return 0;
  }
  check(request.has_value());
  check(greeter::cas::parse_issue_instant(request->issue_instant).has_value());
  check(*ticket == request->session_index);
  return 0;
}

#pragma once

#include <boost/system/result.hpp>
#include <chrono>
#include <string>
#include <string_view>

namespace greeter::cas {

/// A moment in UTC: whole seconds plus the sub-second part (0 to 999,999,999 ns). Kept apart so
/// every four-digit year fits.
struct DateTime {
  std::chrono::sys_seconds seconds;
  std::chrono::nanoseconds subsecond{0};

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

/// The moment, or an error text that names the rejected value.
using DateTimeResult = boost::system::result<DateTime, std::string>;

/// RFC 3339 date-time exactly as written: YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM).
DateTimeResult parse_rfc3339(std::string_view text);

/// An RFC 3339 date-time, optionally followed directly by one bracketed region name such as
/// "[Asia/Shanghai]".
DateTimeResult parse_cas_authentication_date(std::string_view text);

/// A logout notice's IssueInstant: "Mon, 02 Jan 2006 15:04:05 -0700" or
/// "2006-01-02T15:04:05(Z|-0700|-07:00)", each with an optional fraction after the seconds.
DateTimeResult parse_issue_instant(std::string_view text);

}  // namespace greeter::cas

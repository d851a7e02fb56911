#pragma once

#include <string>
#include <string_view>

namespace greeter::testing {

/// A typical CAS 2.0 serviceValidate success naming the user (XML-escaped).
std::string cas_success_body(std::string_view user);

/// A CAS 2.0 serviceValidate failure with the given code and message (XML-escaped).
std::string cas_failure_body(std::string_view code = "INVALID_TICKET",
                             std::string_view message = "Ticket not recognized");

}  // namespace greeter::testing

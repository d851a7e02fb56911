#pragma once

#include <boost/system/result.hpp>
#include <string>
#include <string_view>

namespace greeter::cas {

/// The fields of a single-logout notice's SAML LogoutRequest document.
struct LogoutRequest {
  std::string version;
  std::string issue_instant;
  std::string id;
  std::string name_id;
  std::string session_index;
};

/// Reads the LogoutRequest document; the error is a message fit to send back to the CAS server.
boost::system::result<LogoutRequest, std::string> read_logout_request(std::string_view xml);

/// Reads the document and checks its IssueInstant; gives the service ticket to log out.
boost::system::result<std::string, std::string> ticket_to_log_out(std::string_view xml);

}  // namespace greeter::cas

#pragma once

#include <boost/system/result.hpp>
#include <string>
#include <string_view>

namespace greeter::cas {

/// Reads a CAS 2.0 service-validation answer: the user name on success, else why it failed.
boost::system::result<std::string, std::string> read_cas2_response(std::string_view body);

/// Reads a CAS 1.0 validation answer ("yes\n<user>\n"): the user name, else why it failed.
boost::system::result<std::string, std::string> read_cas1_response(std::string_view body);

}  // namespace greeter::cas

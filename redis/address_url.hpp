#pragma once
// The address of a Redis, or of the sentinels that name its primary, written as a URL (as the
// service's CAS_SESSION_STORE gives it).
#include "redis/client.hpp"

#include <boost/system/result.hpp>

#include <string>
#include <string_view>

namespace greeter::redis {

// Reads redis://[:password@]host[:port][/db]: port 6379 and database 0 unless given, the
// password percent-decoded, an IPv6 host in brackets; or
// redis-sentinel://[:password@]host[:port][,host[:port]...]/service-name[/db], sentinels
// on port 26379 unless given, which name the primary. The error says what is wrong without
// quoting any part of the text, which may hold the password.
boost::system::result<ServerAddress, std::string> parse_address_url(std::string_view text);

}  // namespace greeter::redis

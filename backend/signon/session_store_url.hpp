#pragma once
// Where the service keeps its sessions when instances share them: a Redis named by a URL.
#include "redis/client.hpp"

#include <boost/system/result.hpp>

#include <string>
#include <string_view>

namespace greeter::signon {

// Reads redis://[:password@]host[:port][/db]: port 6379 and database 0 unless given, the
// password percent-decoded, an IPv6 host in brackets; or
// redis-sentinel://[:password@]host[:port][,host[:port]...]/service-name[/db], sentinels
// on port 26379 unless given, which name the primary. The error says what is wrong without
// quoting any part of the text, which may hold the password.
boost::system::result<redis::ServerAddress, std::string> parse_session_store_url(
    std::string_view text);

}  // namespace greeter::signon

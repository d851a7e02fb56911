#pragma once
// What the sentinels and a server reached through them answer on the way to a ready
// connection, read from their replies: the primary's address, the subscription to news of a
// new one, that news, and the server's role.
#include "redis/client.hpp"
#include "redis/reply.hpp"

#include <optional>
#include <string>
#include <variant>

namespace greeter::redis {

// SENTINEL get-master-addr-by-name answers [ip, port], or nil for a name it does not watch:
// the primary's address, or why there is none.
std::variant<HostPort, std::string> primary_from(const Reply& reply, const std::string& name);
// The answer to SUBSCRIBE +switch-master: nothing when subscribed, else why not.
std::optional<std::string> subscription_problem(const Reply& reply);
// A message on +switch-master that the primary of `name` moved.
bool is_switch_of(const Reply& message, const std::string& name);
// The answer to ROLE from `server`: nothing when it is the primary, else why it will not do.
std::optional<std::string> role_problem(const Reply& answer, const HostPort& server);

}  // namespace greeter::redis

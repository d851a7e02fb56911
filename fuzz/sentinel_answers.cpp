// What sentinels and the server they name answer, through the same reader: the replies in turn
// as the answer to SENTINEL get-master-addr-by-name, to SUBSCRIBE, to ROLE, then news on
// +switch-master. Each is either taken or refused with a reason; an address taken is one the
// reply holds, and a reason never quotes more of the reply than it should.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "fuzz/check.hpp"
#include "fuzz/redis_feed.hpp"
#include "redis/sentinel_answers.hpp"

namespace {

namespace redis = greeter::redis;
using greeter::fuzz::check;
using redis::Reply;

const std::string kName = "mymaster";

void check_primary(const Reply& reply) {
  const auto primary = redis::primary_from(reply, kName);
  if (const auto* address = std::get_if<redis::HostPort>(&primary)) {
    check(reply.kind == Reply::Kind::array && reply.elements.size() == 2);
    check(address->host == reply.elements[0].text && !address->host.empty() &&
          address->host.size() <= 253);
    const std::string& digits = reply.elements[1].text;
    check(address->port != 0 && !digits.empty() &&
          digits.find_first_not_of("0123456789") == std::string::npos);
    return;
  }
  const std::string& why = std::get<std::string>(primary);
  check(!why.empty() || reply.kind == Reply::Kind::error);
}

void check_role(const Reply& reply) {
  const redis::HostPort server{"10.0.0.1", 6379};
  const auto problem = redis::role_problem(reply, server);
  if (!problem) {
    check(reply.kind == Reply::Kind::array && reply.elements[0].text == "master");
    return;
  }
  // A role that is not the primary's is quoted at most 16 bytes long.
  if (reply.kind == Reply::Kind::array && !reply.elements.empty()) {
    check(problem->size() <= std::string("10.0.0.1:6379 is a , not the primary").size() + 16);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto read = greeter::fuzz::read_replies_checked(greeter::fuzz::as_text(data, size));
  for (std::size_t i = 0; i < read.replies.size(); ++i) {
    const Reply& reply = read.replies[i];
    switch (i) {
      case 0: check_primary(reply); break;
      case 1:
        if (!redis::subscription_problem(reply)) {
          check(reply.kind == Reply::Kind::array && reply.elements[0].text == "subscribe");
        }
        break;
      case 2: check_role(reply); break;
      default:
        if (redis::is_switch_of(reply, kName)) {
          check(reply.elements.size() == 3 && reply.elements[2].text.starts_with(kName + " "));
        }
    }
  }
  return 0;
}

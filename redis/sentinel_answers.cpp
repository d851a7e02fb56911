/*
 * Judges replies that are already parsed, giving back a usable value or a reason in words; it does
 * no I/O and keeps no state. On a sentinel's link the address answer goes through primary_from,
 * then the subscription's through subscription_problem, and later messages through is_switch_of.
 * The data connection's ROLE answer goes through role_problem before commands are served.
 */
#include "redis/sentinel_answers.hpp"

#include "redis/connection.hpp"

#include <charconv>

namespace greeter::redis {
namespace {

// A sentinel names the primary by address, or by host name where it announces names.
constexpr std::size_t kLongestPrimaryHost = 253;
// Of a role that is not the primary's, as much as the message quotes.
constexpr std::size_t kLongestRoleQuoted = 16;

}  // namespace

std::variant<HostPort, std::string> primary_from(const Reply& reply, const std::string& name) {
  if (reply.kind == Reply::Kind::nil) return "knows no primary named " + name;
  if (reply.kind == Reply::Kind::error) return reply.text;
  unsigned short port = 0;
  if (reply.kind != Reply::Kind::array || reply.elements.size() != 2 ||
      reply.elements[0].kind != Reply::Kind::string ||
      reply.elements[1].kind != Reply::Kind::string || reply.elements[0].text.empty() ||
      reply.elements[0].text.size() > kLongestPrimaryHost) {
    return std::string("unexpected answer to SENTINEL get-master-addr-by-name");
  }
  const std::string& digits = reply.elements[1].text;
  // Text that is no number, or one above 65535, sets the error. "6379x" parses as 6379 and is
  // caught only because the end falls short of the text; 0 parses without error and needs its own
  // test.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (error != std::errc() || end != digits.data() + digits.size() || port == 0) {
    return std::string("unexpected port from SENTINEL get-master-addr-by-name");
  }
  return HostPort{reply.elements[0].text, port};
}

std::optional<std::string> subscription_problem(const Reply& reply) {
  if (reply.kind != Reply::Kind::array || reply.elements.empty() ||
      reply.elements[0].text != "subscribe") {
    return "unexpected answer to SUBSCRIBE: " + reply.text;
  }
  return std::nullopt;
}

bool is_switch_of(const Reply& message, const std::string& name) {
  // The blank after the name keeps news of "main2" from counting as news of "main".
  return message.kind == Reply::Kind::array && message.elements.size() == 3 &&
         message.elements[0].text == "message" && message.elements[2].text.starts_with(name + " ");
}

std::optional<std::string> role_problem(const Reply& answer, const HostPort& server) {
  if (answer.kind != Reply::Kind::array || answer.elements.empty()) {
    return "unexpected answer to ROLE: " + answer.text;
  }
  if (answer.elements[0].text != "master") {
    return host_and_port(server) + " is a " +
           answer.elements[0].text.substr(0, kLongestRoleQuoted) + ", not the primary";
  }
  return std::nullopt;
}

}  // namespace greeter::redis

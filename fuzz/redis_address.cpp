// The session store's address as the operator writes it (redis:// or redis-sentinel://), with
// its percent-encoded password. An address read is whole (a host, or sentinels and a service
// name; ports not 0); a refusal never quotes the password.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "redis/address_url.hpp"

namespace {

using greeter::fuzz::check;

bool is_name_character(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// The password as written: after "://:" up to the last "@".
std::string_view written_password(std::string_view text) {
  const auto scheme_end = text.find("://:");
  const auto at = text.rfind('@');
  if (scheme_end == std::string_view::npos || at == std::string_view::npos || at < scheme_end + 4)
    return {};
  return text.substr(scheme_end + 4, at - scheme_end - 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = greeter::fuzz::as_text(data, size);
  const auto address = greeter::redis::parse_address_url(text);
  const std::string_view password = written_password(text);
  if (!address) {
    const std::string& why = address.error();
    check(!why.empty());
    // No message holds a dozen bytes with a digit and no blank: a password that long is not in it.
    if (password.size() >= 12 && password.find(' ') == std::string_view::npos &&
        password.find_first_of("0123456789") != std::string_view::npos) {
      check(why.find(password) == std::string::npos);
    }
    return 0;
  }
  if (address->sentinels.empty()) {
    check(!address->host.empty() && address->port != 0 && address->service_name.empty());
  } else {
    check(address->host.empty() && address->sentinels.size() <= 16);
    for (const auto& sentinel : address->sentinels)
      check(!sentinel.host.empty() && sentinel.port != 0);
    check(
        !address->service_name.empty() && address->service_name.size() <= 128 &&
        std::all_of(address->service_name.begin(), address->service_name.end(), is_name_character));
  }
  // A password without escapes is taken as written; one with escapes decodes shorter.
  if (password.find('%') == std::string_view::npos) {
    check(address->password == password);
  } else {
    check(address->password.size() < password.size());
  }
  // What the messages say of the address never holds the password (one with a byte that no
  // host, port, name or the words around them have, so that it cannot be one of them).
  if (password.size() >= 12 && std::any_of(password.begin(), password.end(), [](char c) {
        return !is_name_character(c) &&
               std::string_view(":[],/ ").find(c) == std::string_view::npos;
      })) {
    check(greeter::redis::describe(*address).find(password) == std::string::npos);
  }
  return 0;
}

// Cookie headers as a browser (or anyone) sends them, one header per input line. Checks that a
// found session cookie is one the service could have issued, and that the Set-Cookie line
// written for it reads back as the same cookie.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/signon/session_cookie.hpp"
#include "fuzz/check.hpp"

namespace {

using greeter::fuzz::check;
using greeter::signon::find_cookie;
using greeter::signon::kSessionCookieName;

bool needs_quotes(std::string_view value) {
  return value.find_first_of(" ,") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = greeter::fuzz::as_text(data, size);
  std::vector<greeter::http::HeaderField> lines;
  for (;;) {
    const auto end = input.find('\n');
    lines.push_back({"Cookie", input.substr(0, end)});
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }

  const auto cookie = find_cookie(greeter::http::Headers(lines), kSessionCookieName);
  if (!cookie) return 0;
  check(std::all_of(cookie->value.begin(), cookie->value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7f && c != '"' && c != ';' && c != '\\';
  }));

  // The browser sends back the part of the Set-Cookie line before the attributes.
  std::string line;
  greeter::signon::append_set_cookie_line(line, kSessionCookieName, *cookie,
                                          std::chrono::seconds{60});
  const greeter::http::HeaderField echoed[] = {
      {"Cookie", std::string_view(line).substr(0, line.find("; Max-Age="))}};
  const auto read_back = find_cookie(greeter::http::Headers(echoed), kSessionCookieName);
  check(read_back.has_value());
  check(read_back->value == cookie->value);
  check(read_back->quoted == (cookie->quoted || needs_quotes(cookie->value)));
  return 0;
}

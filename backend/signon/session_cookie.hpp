#pragma once
// The browser's session cookie: finding it among the Cookie headers, making new
// identifiers, and the Set-Cookie lines that issue and expire it.
#include "http/request_headers.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace greeter::signon {

inline constexpr std::string_view kSessionCookieName = "_cas_session";
inline constexpr std::size_t kSessionIdentifierLength = 64;

// The cookie as the request holds it: its value, without quotes, is a view into the request's
// Cookie header or into the identifier issued for the request, both kept while it is served.
struct SessionCookie {
  std::string_view value;
  bool quoted = false;  // the browser sent it in double quotes, so it is echoed that way
};

// A new identifier, held in place: issuing one allocates nothing.
struct SessionIdentifier {
  std::array<char, kSessionIdentifierLength> characters{};
  std::string_view view() const { return {characters.data(), characters.size()}; }
};

// The first cookie with this exact name, in header order and pair order; pairs with an
// invalid value are skipped.
std::optional<SessionCookie> find_cookie(const http::Headers& headers, std::string_view name);

// 64 letters and digits from the system's cryptographic random source; nullopt if it failed.
std::optional<SessionIdentifier> new_session_identifier();

// Appends "name=value; Max-Age=N"; a value holding a blank or comma, or sent quoted, is quoted.
void append_set_cookie_line(std::string& out, std::string_view name, const SessionCookie& cookie,
                            std::chrono::seconds max_age);

}  // namespace greeter::signon

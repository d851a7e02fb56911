#pragma once
// The browser's session cookie: finding it among the Cookie headers, making new
// identifiers, and the Set-Cookie lines that issue and expire it.
#include "http/request_headers.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace greeter::signon {

inline constexpr std::string_view kSessionCookieName = "_cas_session";
inline constexpr std::size_t kSessionIdentifierLength = 64;

struct SessionCookie {
  std::string value;    // the identifier, without quotes
  bool quoted = false;  // the browser sent it in double quotes, so it is echoed that way
};

// The first cookie with this exact name, in header order and pair order; pairs with an
// invalid value are skipped.
std::optional<SessionCookie> find_cookie(const http::Headers& headers, std::string_view name);

// 64 letters and digits from the system's cryptographic random source; nullopt if it failed.
std::optional<std::string> new_session_identifier();

// Appends "name=value; Max-Age=N"; a value holding a blank or comma, or sent quoted, is quoted.
void append_set_cookie_line(std::string& out, std::string_view name, const SessionCookie& cookie,
                            std::chrono::seconds max_age);

}  // namespace greeter::signon

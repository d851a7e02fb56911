#include "backend/signon/session_cookie.hpp"

#include "platform/platform.hpp"
#include "text/text.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <array>
#include <charconv>

namespace greeter::signon {
namespace {

constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Each byte's character, kAlphabet[byte % 62], looked up rather than divided for.
constexpr std::array<char, 256> kCharacterOfByte = [] {
  std::array<char, 256> table{};
  for (std::size_t byte = 0; byte < table.size(); ++byte)
    table[byte] = kAlphabet[byte % kAlphabet.size()];
  return table;
}();

bool is_valid_cookie_value_byte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

std::optional<SessionCookie> parse_cookie_value(std::string_view raw) {
  SessionCookie cookie;
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
    cookie.quoted = true;
  }
  for (const char c : raw) {
    if (!is_valid_cookie_value_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  cookie.value = raw;
  return cookie;
}

// Asking the system for every identifier costs a call each time; a per-thread reserve of
// its random bytes costs one call per 64 identifiers, with the same quality.
class RandomReserve {
 public:
  bool take(std::span<unsigned char> out) {
    if (out.size() > bytes_.size()) return platform::fill_random(out);
    if (used_ + out.size() > bytes_.size()) {
      if (!platform::fill_random(bytes_)) return false;
      used_ = 0;
    }
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(used_), out.size(), out.begin());
    // Bytes handed out are not kept where a later reader could find them.
    std::fill_n(bytes_.begin() + static_cast<std::ptrdiff_t>(used_), out.size(), 0);
    used_ += out.size();
    return true;
  }

 private:
  std::array<unsigned char, 4096> bytes_{};
  std::size_t used_ = 4096;
};

}  // namespace

std::optional<SessionCookie> find_cookie(const http::Headers& headers, std::string_view name) {
  for (const http::HeaderField& line : headers.fields()) {
    if (!boost::beast::iequals(line.name, "Cookie")) continue;
    std::string_view rest = text::trim(line.value);
    while (!rest.empty()) {
      const auto end = rest.find(';');
      const std::string_view pair = text::trim(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (pair.empty()) continue;
      const auto equals = pair.find('=');
      const std::string_view pair_name = pair.substr(0, equals);
      if (!text::is_token(pair_name) || pair_name != name) continue;
      const std::string_view raw =
          equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
      if (auto cookie = parse_cookie_value(raw)) return cookie;
    }
  }
  return std::nullopt;
}

std::optional<SessionIdentifier> new_session_identifier() {
  thread_local RandomReserve reserve;
  std::array<unsigned char, kSessionIdentifierLength> random{};
  if (!reserve.take(random)) return std::nullopt;
  SessionIdentifier identifier;
  // A plain modulo on purpose: it leans slightly to "a".."h" (5 in 256 against 4 in 256), which
  // costs under 0.005 bits a character, so 64 characters still carry about 380 bits; every byte
  // is used, and the same bytes always make the same identifier.
  for (std::size_t i = 0; i < random.size(); ++i)
    identifier.characters[i] = kCharacterOfByte[random[i]];
  return identifier;
}

void append_set_cookie_line(std::string& out, std::string_view name, const SessionCookie& cookie,
                            std::chrono::seconds max_age) {
  // find(char) is memchr, and safe on an empty view.
  const auto holds = [&cookie](char byte) { return cookie.value.find(byte) != std::string::npos; };
  const bool quote = cookie.quoted || holds(' ') || holds(',');
  out += name;
  out += '=';
  if (quote) out += '"';
  out += cookie.value;
  if (quote) out += '"';
  out += "; Max-Age=";
  std::array<char, 24> digits{};
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), max_age.count());
  out.append(digits.data(), written.ptr);
}

}  // namespace greeter::signon

#include "url/percent_encoding.hpp"

#include "text/text.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <array>

namespace greeter::url {
namespace {

namespace urls = boost::urls;

// What a path keeps unescaped besides the unreserved letters, digits and "-_.~".
constexpr auto kKeptInPath = urls::unreserved_chars + urls::grammar::lut_chars("$&+,/:;=@");

// Whether "+" decodes to itself, as in a path, or to a blank, as in a form query.
enum class PlusSign { literal, blank };

urls::encoding_opts decoding(PlusSign plus_sign) {
  urls::encoding_opts options;
  options.space_as_plus = plus_sign == PlusSign::blank;
  return options;
}

// Appends `text` with every byte outside `kept` escaped, straight into `out`'s own space.
template <typename CharSet>
void append_encoded(std::string& out, std::string_view text, const CharSet& kept,
                    urls::encoding_opts options = {}) {
  // The size must be computed with the same set and options as the encode call below, since
  // exactly that many bytes are made room for. Existing content of `out` stays in front, and the
  // new bytes start at `at`.
  const std::size_t size = urls::encoded_size(text, kept, options);
  const std::size_t at = out.size();
  out.resize(at + size);
  urls::encode(out.data() + at, size, text, kept, options);
}

// Whether every byte may appear unescaped in a path, "%" included (its escapes are checked by
// unescape_path).
bool is_valid_encoded_path(std::string_view path) {
  for (const char current : path) {
    const auto byte = static_cast<unsigned char>(current);
    switch (byte) {
      // Left alone by browsers even though escaping again would escape them.
      case '!':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '[':
      case ']':
      // Accepted without a look at the two digits after it, so a caller has to run unescape_path
      // as well.
      case '%': continue;
      default:
        if (!kKeptInPath(byte)) return false;
    }
  }
  return true;
}

std::optional<std::string> unescape(std::string_view escaped, PlusSign plus_sign) {
  // Checks every escape before decoding; "%4" or "%zz" fails here, so decode works on well-formed
  // input.
  const auto checked = urls::make_pct_string_view(escaped);
  if (!checked) return std::nullopt;
  return checked->decode(decoding(plus_sign));
}

}  // namespace

std::optional<std::string> unescape_path(std::string_view escaped) {
  return unescape(escaped, PlusSign::literal);
}

std::optional<std::string_view> unescape_path(std::string_view escaped, std::string& storage) {
  // Without an escape the result views the caller's input and `storage` is left untouched.
  // Otherwise it views `storage`, so it lasts only until that string is changed or destroyed.
  if (escaped.find('%') == std::string_view::npos) return escaped;
  const auto checked = urls::make_pct_string_view(escaped);
  if (!checked) return std::nullopt;
  checked->decode(decoding(PlusSign::literal), urls::string_token::assign_to(storage));
  return std::string_view(storage);
}

std::optional<std::string> unescape_query_component(std::string_view escaped) {
  return unescape(escaped, PlusSign::blank);
}

std::string query_escape(std::string_view text) {
  std::string out;
  append_query_escaped(out, text);
  return out;
}

// Written straight into room for the longest outcome, each byte looked at once: the encoder's
// two passes (size, then bytes) and an append per escape cost several times as much on a
// service URL, which is mostly escapes.
void append_query_escaped(std::string& out, std::string_view text) {
  constexpr std::string_view kUpperHex = "0123456789ABCDEF";
  const std::size_t start = out.size();
  out.resize(start + 3 * text.size());
  char* write = out.data() + start;
  for (const char current : text) {
    const auto byte = static_cast<unsigned char>(current);
    if (urls::unreserved_chars(current)) {
      *write++ = current;
    } else if (byte == ' ') {
      *write++ = '+';
    } else {
      *write++ = '%';
      *write++ = kUpperHex[byte >> 4];
      *write++ = kUpperHex[byte & 0x0F];
    }
  }
  out.resize(static_cast<std::size_t>(write - out.data()));
}

std::optional<std::string> escaped_path(std::string_view received_path) {
  const auto decoded = unescape_path(received_path);
  if (!decoded) return std::nullopt;
  std::string out;
  append_escaped_path(out, received_path, *decoded);
  return out;
}

void append_escaped_path(std::string& out, std::string_view received_path,
                         std::string_view decoded_path) {
  // Keeping the received spelling preserves distinctions that decoding loses: "/a%2Fb" stays as it
  // is instead of turning into "/a/b".
  if (is_valid_encoded_path(received_path)) {
    out.append(received_path);
    return;
  }
  // One unacceptable byte has the whole path rewritten from its decoded form: "/a b" becomes
  // "/a%20b", and escapes of kept characters come out plain.
  append_encoded(out, decoded_path, kKeptInPath);
}

// Written out rather than left to Boost.URL's encoder, which writes every escape in one letter
// case: high bytes go lower-case here, as redirects have always carried them, the backslash
// upper-case. Runs of bytes that stay as they are go out in one append each: a redirect's target
// is mostly such a run, and byte by byte it cost more than the rest of the reply.
void append_location_escaped(std::string& out, std::string_view text) {
  std::size_t run = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80 && byte != '\\') continue;
    out.append(text.substr(run, at - run));
    if (byte >= 0x80) {
      out += '%';
      text::append_hex(out, byte);
    } else {
      out += "%5C";
    }
    run = at + 1;
  }
  out.append(text.substr(run));
}

void append_html_escaped(std::string& out, std::string_view text) {
  // One lookup a byte; the switch only for the few bytes that need an entity.
  static constexpr std::array<bool, 256> kNeedsEntity = [] {
    std::array<bool, 256> table{};
    for (const unsigned char byte : std::string_view("&<>\"'")) table[byte] = true;
    return table;
  }();
  std::size_t run = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (!kNeedsEntity[static_cast<unsigned char>(text[at])]) continue;
    std::string_view entity;
    switch (text[at]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&#34;"; break;
      case '\'': entity = "&#39;"; break;
      default: continue;
    }
    out.append(text.substr(run, at - run)).append(entity);
    run = at + 1;
  }
  out.append(text.substr(run));
}

}  // namespace greeter::url

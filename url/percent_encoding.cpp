#include "url/percent_encoding.hpp"

#include "text/text.hpp"

namespace greeter::url {
namespace {

bool is_ascii_alphanumeric(unsigned char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
         (byte >= '0' && byte <= '9');
}

bool is_unreserved(unsigned char byte) {
  return is_ascii_alphanumeric(byte) || byte == '-' || byte == '_' || byte == '.' || byte == '~';
}

bool is_kept_in_path(unsigned char byte) {
  switch (byte) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@': return true;
    default: return is_unreserved(byte);
  }
}

void append_escaped(std::string& out, unsigned char byte, text::HexCase letters) {
  out += '%';
  text::append_hex(out, byte, letters);
}

enum class PlusSign { literal, blank };

// Appends the decoded text to `out`; false on a malformed escape.
bool unescape_into(std::string_view escaped, PlusSign plus_sign, std::string& out) {
  out.reserve(out.size() + escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const char current = escaped[i];
    if (current == '%') {
      if (i + 2 >= escaped.size()) return false;
      const int high = text::hex_value(escaped[i + 1]);
      const int low = text::hex_value(escaped[i + 2]);
      if (high < 0 || low < 0) return false;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (current == '+' && plus_sign == PlusSign::blank) {
      out += ' ';
    } else {
      out += current;
    }
  }
  return true;
}

std::optional<std::string> unescape(std::string_view escaped, PlusSign plus_sign) {
  std::string decoded;
  if (!unescape_into(escaped, plus_sign, decoded)) return std::nullopt;
  return decoded;
}

}  // namespace

std::optional<std::string> unescape_path(std::string_view escaped) {
  return unescape(escaped, PlusSign::literal);
}

std::optional<std::string_view> unescape_path(std::string_view escaped, std::string& storage) {
  if (escaped.find('%') == std::string_view::npos) return escaped;
  storage.clear();
  if (!unescape_into(escaped, PlusSign::literal, storage)) return std::nullopt;
  return std::string_view(storage);
}

std::optional<std::string> unescape_query_component(std::string_view escaped) {
  return unescape(escaped, PlusSign::blank);
}

std::string query_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char current : text) {
    const auto byte = static_cast<unsigned char>(current);
    if (is_unreserved(byte)) {
      out += current;
    } else if (byte == ' ') {
      out += '+';
    } else {
      append_escaped(out, byte, text::HexCase::upper);
    }
  }
  return out;
}

std::string path_escape(std::string_view decoded_path) {
  std::string out;
  out.reserve(decoded_path.size());
  for (const char current : decoded_path) {
    const auto byte = static_cast<unsigned char>(current);
    if (is_kept_in_path(byte)) {
      out += current;
    } else {
      append_escaped(out, byte, text::HexCase::upper);
    }
  }
  return out;
}

bool is_valid_encoded_path(std::string_view path) {
  for (const char current : path) {
    const auto byte = static_cast<unsigned char>(current);
    switch (byte) {
      // Left alone by browsers even though path_escape would escape them.
      case '!':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '[':
      case ']':
      case '%': continue;
      default:
        if (!is_kept_in_path(byte)) return false;
    }
  }
  return true;
}

std::optional<std::string> escaped_path(std::string_view received_path) {
  const auto decoded = unescape_path(received_path);
  if (!decoded) return std::nullopt;
  return escaped_path(received_path, *decoded);
}

std::string escaped_path(std::string_view received_path, std::string_view decoded_path) {
  if (is_valid_encoded_path(received_path)) return std::string(received_path);
  return path_escape(decoded_path);
}

std::string escape_location(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char current : text) {
    const auto byte = static_cast<unsigned char>(current);
    if (byte >= 0x80) {
      append_escaped(out, byte, text::HexCase::lower);
    } else if (current == '\\') {
      out += "%5C";
    } else {
      out += current;
    }
  }
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char current : text) {
    switch (current) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += current;
    }
  }
  return out;
}

}  // namespace greeter::url

/*
 * Byte-level string helpers that treat text as plain bytes, with ASCII rules for case and no UTF-8
 * decoding. Hex output goes through one digit table, and the digit test rests on hex_value, so the
 * test and the conversion accept the same characters. The functions share no mutable state and can
 * be called in any order.
 */
#include "text/text.hpp"

#include <algorithm>

namespace greeter::text {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";
constexpr std::string_view kHexDigits = "0123456789abcdef";

bool is_token_character(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 0x61. Bytes from 0x80 up keep
  // their high bit and fail the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

char to_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

void append_hex(std::string& out, unsigned char byte) {
  append_hex(out, std::span(&byte, 1));
}

void append_hex(std::string& out, std::span<const unsigned char> bytes) {
  const std::size_t start = out.size();
  out.resize(start + bytes.size() * 2);
  // Taken only after the resize, which may move the buffer.
  char* digit = out.data() + start;
  for (const unsigned char byte : bytes) {
    *digit++ = kHexDigits[byte >> 4];
    *digit++ = kHexDigits[byte & 0x0F];
  }
}

bool is_hex_digit(char c) {
  return hex_value(c) >= 0;
}

int hex_value(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  // The backward search must succeed once a non-blank was found: " ab " gives first 1, last 2,
  // length 2.
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return is_token_character(static_cast<unsigned char>(c));
  });
}

std::string shortened(std::string_view text, std::size_t max_length) {
  if (text.size() <= max_length) return std::string(text);
  // The dots come on top of the limit, so a cut result has max_length + 3 bytes.
  return std::string(text.substr(0, max_length)) + "...";
}

std::string quote(std::string_view text, std::size_t max_length) {
  std::string quoted = "\"";
  // The limit counts input bytes before escaping, so no escape is ever cut in half.
  for (const char c : text.substr(0, max_length)) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20 || byte >= 0x7F) {
      quoted += "\\x";
      append_hex(quoted, byte);
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  if (text.size() > max_length) quoted += "...";
  return quoted;
}

std::string lower_first(std::string message) {
  if (!message.empty()) message[0] = to_lower(message[0]);
  return message;
}

}  // namespace greeter::text

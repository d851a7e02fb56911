#pragma once
// Small text chores shared by every layer: hex digits, blanks, HTTP tokens and error texts.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace greeter::text {

/// Appends `byte` as two lower-case hexadecimal digits.
void append_hex(std::string& out, unsigned char byte);

/// Appends each of `bytes` as two lower-case hexadecimal digits, in one go: a session's key
/// is written on every signed-in request, and digit by digit cost a growth check each.
void append_hex(std::string& out, std::span<const unsigned char> bytes);

/// True for a hexadecimal digit of either case.
bool is_hex_digit(char c);

/// The value of a hexadecimal digit of either case; -1 for any other character.
int hex_value(char digit);

/// `text` without the blanks (space, tab, CR, LF) at either end.
std::string_view trim(std::string_view text);

/// True for a non-empty HTTP token (RFC 9110), as header and cookie names must be.
bool is_token(std::string_view text);

/// `text` cut to `max_length` bytes, with "..." after it when it was cut.
std::string shortened(std::string_view text, std::size_t max_length);

/// `text` in double quotes for an error message: '"' and '\' escaped with a backslash, control
/// and non-ASCII bytes as \xhh, so the message stays one printable, unambiguous line. A text
/// longer than `max_length` is cut and "..." follows the closing quote.
std::string quote(std::string_view text, std::size_t max_length = std::string_view::npos);

/// A system message made to read as part of our lower-case sentence: its first letter lowered.
std::string lower_first(std::string message);

}  // namespace greeter::text

#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace greeter::url {

/// Decodes %XX escapes (either hex case); "+" stays "+". nullopt on a malformed escape.
std::optional<std::string> unescape_path(std::string_view escaped);

/// The same without a string of its own per call: the path itself when it holds no escape, else
/// its decoded form written over `storage`. nullopt on a malformed escape.
std::optional<std::string_view> unescape_path(std::string_view escaped, std::string& storage);

/// Decodes a form-query key or value: %XX escapes and "+" as a blank. nullopt on a malformed
/// escape.
std::optional<std::string> unescape_query_component(std::string_view escaped);

/// Form encoding: keeps ASCII letters, digits and "-_.~", writes the blank as "+", and
/// everything else as upper-case %XX.
std::string query_escape(std::string_view text);

/// The same, appended to `out`.
void append_query_escaped(std::string& out, std::string_view text);

/// The path as a rebuilt URL carries it: the client's own encoding when every byte may appear
/// unescaped in a path, else the decoded path escaped again (letters, digits, "-_.~" and
/// "$&+,/:;=@" kept, everything else as upper-case %XX). nullopt when the received path holds a
/// malformed escape.
std::optional<std::string> escaped_path(std::string_view received_path);

/// The same, appended to `out`, for a path whose escapes are already decoded (`decoded_path`).
void append_escaped_path(std::string& out, std::string_view received_path,
                         std::string_view decoded_path);

/// A redirect target as a Location header carries it, appended to `out`: every byte >= 0x80 as
/// lower-case %xx, a backslash as %5C (browsers read it as "/", so "/\\host" would lead to
/// another site), all else unchanged.
void append_location_escaped(std::string& out, std::string_view text);

/// `text` appended to `out` with & < > " ' as entity references.
void append_html_escaped(std::string& out, std::string_view text);

}  // namespace greeter::url

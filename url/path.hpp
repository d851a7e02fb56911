#pragma once

#include <string>
#include <string_view>

namespace greeter::url {

/// Canonical form of an escaped path: leading "/", no "." or ".." segments, no repeated "/";
/// a trailing "/" of the input is kept. "" becomes "/".
std::string clean_path(std::string_view path);

/// True when clean_path would return the path unchanged.
bool is_clean_path(std::string_view path);

/// The base path and an endpoint name joined by one "/" and cleaned ("/cas" + "login").
std::string join_endpoint_path(std::string_view base_path, std::string_view name);

}  // namespace greeter::url

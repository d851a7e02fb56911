/*
 * Resolves paths purely as text, segment by segment. clean_path rebuilds a path from a stack of
 * segments, while is_clean_path tests the same rules in one pass without building a string, so a
 * change to one must be matched in the other. join_endpoint_path leaves doubled slashes to
 * clean_path.
 */
#include "url/path.hpp"

#include <vector>

namespace greeter::url {

std::string clean_path(std::string_view path) {
  std::vector<std::string_view> segments;
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // ".." above the root stays at the root.
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }

  std::string cleaned;
  cleaned.reserve(path.size() + 1);
  for (const auto segment : segments) {
    cleaned += '/';
    cleaned += segment;
  }
  // With no segment left the result is the root. Otherwise the input's last byte decides:
  // "/a/b/../" gives "/a/", but "/a/b/.." gives "/a".
  if (cleaned.empty() || path.ends_with('/')) cleaned += '/';
  return cleaned;
}

bool is_clean_path(std::string_view path) {
  if (!path.starts_with('/')) return false;
  std::size_t segment_start = 1;
  // Running one past the last byte closes the final segment, so "/a/.." is caught though no "/"
  // follows it.
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::string_view segment = path.substr(segment_start, i - segment_start);
    // An empty segment is a repeated "/", unless it is the trailing one.
    if ((segment.empty() && i < path.size()) || segment == "." || segment == "..") return false;
    segment_start = i + 1;
  }
  return true;
}

std::string join_endpoint_path(std::string_view base_path, std::string_view name) {
  std::string joined(base_path);
  joined += '/';
  joined += name;
  return clean_path(joined);
}

}  // namespace greeter::url

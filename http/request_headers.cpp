/*
 * Looks fields up by a linear scan that ignores case; find() stops at the first match, while
 * count() goes through them all, which lets callers detect duplicates.
 */
#include "http/request_headers.hpp"

#include <boost/beast/core/string.hpp>

namespace greeter::http {

std::optional<std::string_view> Headers::find(std::string_view name) const {
  for (const HeaderField& field : fields_) {
    if (boost::beast::iequals(field.name, name)) return field.value;
  }
  return std::nullopt;
}

std::size_t Headers::count(std::string_view name) const {
  std::size_t found = 0;
  for (const HeaderField& field : fields_) {
    if (boost::beast::iequals(field.name, name)) ++found;
  }
  return found;
}

}  // namespace greeter::http

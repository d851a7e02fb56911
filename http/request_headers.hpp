#pragma once
// The header fields of one request, as views into the bytes they were received in. The
// connection keeps those bytes, unmoved, until the request is answered.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace greeter::http {

struct HeaderField {
  std::string_view name;   // as received; compare without regard to case
  std::string_view value;  // without the blanks around it; folded lines joined with a blank
};

class Headers {
 public:
  Headers() = default;
  explicit Headers(std::span<const HeaderField> fields) : fields_(fields) {}

  // In the order received.
  std::span<const HeaderField> fields() const { return fields_; }
  // The value of the first field named `name`.
  std::optional<std::string_view> find(std::string_view name) const;
  std::size_t count(std::string_view name) const;

 private:
  std::span<const HeaderField> fields_;
};

}  // namespace greeter::http

#pragma once
// What every fuzz target needs: its input as text, and a way to report a property that fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace greeter::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A property that does not hold is a finding like a crash: abort, so libFuzzer keeps the input.
inline void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace greeter::fuzz

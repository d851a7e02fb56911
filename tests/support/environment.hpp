#pragma once
// Environment variables in tests: the machine's proxy settings must not steer test
// traffic away from loopback, and a test that sets one puts the old value back.
#include <optional>
#include <string>

namespace greeter::testing {

// Unsets https_proxy, HTTPS_PROXY, http_proxy, all_proxy, ALL_PROXY, no_proxy, NO_PROXY.
void clear_proxy_variables();

// Sets (or, given null, unsets) one variable for a scope, then restores the old value.
class ScopedVariable {
 public:
  ScopedVariable(std::string name, const char* value);
  ~ScopedVariable();
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace greeter::testing

/*
 * Changes the process environment for tests: the proxy variables are dropped for good, while
 * ScopedVariable puts the old value back when destroyed.
 */
#include "tests/support/environment.hpp"

#include <stdlib.h>

namespace greeter::testing {

void clear_proxy_variables() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"}) {
    unsetenv(name);
  }
}

ScopedVariable::ScopedVariable(std::string name, const char* value) : name_(std::move(name)) {
  // Copied before the change, which may invalidate getenv's pointer; old_ stays empty if the
  // variable was unset.
  if (const char* old = getenv(name_.c_str())) old_ = old;
  if (value != nullptr) {
    setenv(name_.c_str(), value, 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedVariable::~ScopedVariable() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace greeter::testing

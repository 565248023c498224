#include "tests/support/env_override.hpp"

#include <stdlib.h>

namespace tellune::testing {

EnvOverride::~EnvOverride() {
  for (const auto& [name, value] : saved_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

void EnvOverride::remember(const std::string& name) {
  if (saved_.contains(name))
    return;
  const char* value = ::getenv(name.c_str());
  saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
}

void EnvOverride::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void EnvOverride::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

}  // namespace tellune::testing

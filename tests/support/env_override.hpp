#pragma once

// Sets or unsets environment variables for the life of a test and restores them afterwards.

#include <map>
#include <optional>
#include <string>

namespace tellune::testing {

class EnvOverride {
 public:
  EnvOverride() = default;
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;
  ~EnvOverride();

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);

  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tellune::testing

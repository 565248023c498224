#pragma once

// Start at login: the XDG autostart entry
// `$XDG_CONFIG_HOME/autostart/com.brisca.tellune.desktop`, which session managers read when
// the person logs in.

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tellune::framework {

class Autostart {
 public:
  // `program` is the absolute path of the binary to start; `args` follow it at login.
  Autostart(std::filesystem::path program, std::vector<std::string> args = {});

  // Whether the entry exists. Folder lookups that fail count as not enabled.
  bool is_enabled() const;
  // Writes the entry, replacing an older one as a whole.
  Result<void> enable() const;
  // Removes the entry; removing a missing entry succeeds.
  Result<void> disable() const;

  // Where the entry lives for the current environment.
  static Result<std::filesystem::path> entry_path();

 private:
  std::filesystem::path program_;
  std::vector<std::string> args_;
};

}  // namespace tellune::framework

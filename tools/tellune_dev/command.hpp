#pragma once

// The subcommands of tellune-dev. Each prints JSON on standard output, one line per result,
// and answers the process exit code.

#include <span>
#include <string_view>

namespace tellune::dev {

using Args = std::span<const std::string_view>;

struct Command {
  std::string_view name;
  std::string_view usage;
  int (*run)(Args args);
};

}  // namespace tellune::dev

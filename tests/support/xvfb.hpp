#pragma once

// A private X server for one test: Xvfb on a display number it picks itself, with DISPLAY
// pointing at it for as long as the object lives. Throws when the server does not start.

#include <string>

#include "platform/process.hpp"
#include "tests/support/env_override.hpp"

namespace tellune::testing {

class Xvfb {
 public:
  Xvfb();
  // ":N"
  const std::string& display() const { return display_; }

 private:
  platform::Child server_;
  EnvOverride env_;
  std::string display_;
};

}  // namespace tellune::testing

#pragma once

// A window manager (openbox) on the display GTK uses, as a desktop has one: it carries out what
// a window asks of its state (maximised, full screen) and reports it back. Starts with the
// object once it has taken the display, and ends with it. Call after ensure_gtk().

#include "platform/process.hpp"

namespace tellune::testing {

class WindowManager {
 public:
  WindowManager();

 private:
  platform::Child child_;
};

}  // namespace tellune::testing

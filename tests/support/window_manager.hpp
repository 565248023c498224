#pragma once

// A window manager (openbox) on the display of $DISPLAY, as a desktop has one: it carries out
// what a window asks of its state (maximised, full screen, kept above) and reports it back.
// Starts with the object once it has taken the display, and ends with it.

#include "platform/process.hpp"

typedef struct _XDisplay Display;

namespace tellune::testing {

class WindowManager {
 public:
  // For tests that run GTK themselves: call after ensure_gtk().
  WindowManager();
  // For tests that watch another program's windows through their own connection.
  explicit WindowManager(Display* display);

 private:
  platform::Child child_;
};

}  // namespace tellune::testing

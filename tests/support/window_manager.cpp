#include "tests/support/window_manager.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <chrono>
#include <stdexcept>

#include "tests/support/gtk_session.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::testing {
namespace {

platform::Child start_openbox() {
  platform::Command command;
  command.program = "openbox";
  command.args = {"--sm-disable"};
  command.out = platform::Stdio::null();
  command.err = platform::Stdio::null();
  return start_program("openbox", std::move(command));
}

// A manager that took the display names its check window on the root window.
bool managed(Display* display) {
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const bool found =
      XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                         &format, &count, &after, &data) == Success &&
      data != nullptr && count == 1;
  if (data != nullptr)
    XFree(data);
  return found;
}

}  // namespace

WindowManager::WindowManager() : child_(start_openbox()) {
  const bool managing = run_main_loop_until([] {
    return gdk_x11_screen_supports_net_wm_hint(
               gdk_screen_get_default(),
               gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN")) != 0;
  });
  if (!managing)
    throw std::runtime_error("openbox did not take the display");
}

WindowManager::WindowManager(Display* display) : child_(start_openbox()) {
  if (!wait_until([&] { return managed(display); }, std::chrono::seconds(20)))
    throw std::runtime_error("openbox did not take the display");
}

}  // namespace tellune::testing

#include "tests/support/window_manager.hpp"

#include <gdk/gdkx.h>

#include <stdexcept>

#include "tests/support/gtk_session.hpp"

namespace tellune::testing {
namespace {

platform::Child start_openbox() {
  platform::Command command;
  command.program = "openbox";
  command.args = {"--sm-disable"};
  command.out = platform::Stdio::null();
  command.err = platform::Stdio::null();
  auto child = platform::start_child(std::move(command));
  if (!child)
    throw std::runtime_error("cannot start openbox: " + child.error().message);
  return std::move(*child);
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

}  // namespace tellune::testing

#include "tests/support/gtk_session.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <stdexcept>
#include <thread>

#include "tests/support/env_override.hpp"
#include "tests/support/session_bus.hpp"
#include "tests/support/xvfb.hpp"

namespace tellune::testing {

void ensure_gtk() {
  struct Session {
    Xvfb display;
    SessionBus bus;
    EnvOverride env;
  };
  static const auto session = [] {
    auto started = std::make_unique<Session>();
    // Choosers and settings write to dconf otherwise, which outlives the private bus.
    started->env.set("GSETTINGS_BACKEND", "memory");
    if (!gtk_init_check(nullptr, nullptr))
      throw std::runtime_error("cannot initialise GTK on " + started->display.display());
    return started;
  }();
}

bool run_main_loop_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tellune::testing

#include "tests/support/gtk_session.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <stdexcept>
#include <thread>

#include "base/async/blocking_call.hpp"
#include "tests/support/env_override.hpp"
#include "tests/support/session_bus.hpp"
#include "tests/support/xvfb_display.hpp"

namespace tellune::testing {

void ensure_gtk() {
  struct Session {
    testing_support::XvfbDisplay display;
    SessionBus bus;
    EnvOverride env;
  };
  static const auto session = [] {
    auto started = std::make_unique<Session>();
    if (!started->display.ok())
      throw std::runtime_error("cannot start Xvfb");
    // Choosers and settings write to dconf otherwise, which outlives the private bus; GTK would
    // also start the accessibility bus and GIO the virtual file system daemons on it.
    started->env.set("GSETTINGS_BACKEND", "memory");
    started->env.set("NO_AT_BRIDGE", "1");
    started->env.set("GIO_USE_VFS", "local");
    if (!gtk_init_check(nullptr, nullptr))
      throw std::runtime_error("cannot initialise GTK on " + started->display.name());
    return started;
  }();
}

namespace {

// One pass of the loop, with what the application's loop forbids forbidden.
bool iterate() {
  const async::ScopedDisallowBlocking loop;
  return g_main_context_iteration(nullptr, FALSE);
}

}  // namespace

bool run_main_loop_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    if (!iterate())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void run_pending() {
  while (iterate()) {
  }
}

GtkWidget* visible_toplevel(bool (*is_type)(gpointer)) {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* window = windows; window != nullptr; window = window->next) {
    if (is_type(window->data) && gtk_widget_get_visible(GTK_WIDGET(window->data)))
      found = GTK_WIDGET(window->data);
  }
  g_list_free(windows);
  return found;
}

GtkWidget* visible_message_dialog() {
  return visible_toplevel([](gpointer window) -> bool { return GTK_IS_MESSAGE_DIALOG(window); });
}

bool is_file_chooser(gpointer window) {
  return GTK_IS_FILE_CHOOSER_DIALOG(window);
}

}  // namespace tellune::testing

#pragma once

// GTK for tests: the first call starts a private Xvfb display and a private session bus for the
// rest of the test program and initialises GTK on them. GTK can be initialised once per
// process, so all GTK tests of a program share these.

#include <gtk/gtk.h>

#include <chrono>
#include <functional>

namespace tellune::testing {

void ensure_gtk();

// Runs the default main context until `done` holds or `timeout` passes; gives `done()`.
bool run_main_loop_until(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The visible top-level window of the type `is_type` tests for (the newest when several are
// open), or null.
GtkWidget* visible_toplevel(bool (*is_type)(gpointer));
// The visible message dialog, or null.
GtkWidget* visible_message_dialog();

}  // namespace tellune::testing

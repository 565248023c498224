#pragma once

// GTK for tests: the first call starts a private Xvfb display and a private session bus for the
// rest of the test program and initialises GTK on them. GTK can be initialised once per
// process, so all GTK tests of a program share these.

#include <gtk/gtk.h>

#include <chrono>
#include <functional>

#include "tests/support/wait_until.hpp"

namespace tellune::testing {

void ensure_gtk();

// Runs the default main context until `done` holds or `timeout` passes; gives `done()`. Its
// callbacks run as on the application's window loop, which may not wait: one that waits on a
// disk flush, the keyring, a child or the network ends a debug build's test at once.
bool run_main_loop_until(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = kWaitCeiling);
// Runs what the default main context has ready now, as run_main_loop_until does.
void run_pending();

// The visible top-level window of the type `is_type` tests for (the newest when several are
// open), or null.
GtkWidget* visible_toplevel(bool (*is_type)(gpointer));
// The visible message dialog, or null.
GtkWidget* visible_message_dialog();
// Whether `window` is a file chooser dialog (a type test for visible_toplevel).
bool is_file_chooser(gpointer window);

}  // namespace tellune::testing

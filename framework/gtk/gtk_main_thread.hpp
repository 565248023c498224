#pragma once

// Carrying work over to the GTK main thread: the thread that runs the default GLib main context.

#include <functional>

namespace tellune::framework::gtk {

// Runs `work` at once when called on the main thread, otherwise queues it for the main loop;
// queued work runs in the order it was queued.
void run_on_main(std::function<void()> work);

}  // namespace tellune::framework::gtk

#pragma once

// GTK for tests: the first call starts a private Xvfb display and a private session bus for the
// rest of the test program and initialises GTK on them. GTK can be initialised once per
// process, so all GTK tests of a program share these.

#include <chrono>
#include <functional>

namespace tellune::testing {

void ensure_gtk();

// Runs the default main context until `done` holds or `timeout` passes; gives `done()`.
bool run_main_loop_until(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace tellune::testing

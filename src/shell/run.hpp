#pragma once

// The program's spine: takes the single-instance guard, builds the application context on its
// own thread, assembles the application on the GTK backend, runs the setup sequence and hands
// the main thread to the event loop. The process ends from inside the loop (closing the
// console, quitting from the tray) without clean-up of its own, since every change of state is
// saved when it happens.

#include <span>

namespace tellune::shell {

// `argv` is main's argument vector, the program name first. Never returns. A second copy hands
// its arguments to the running one and exits with 0.
[[noreturn]] void run(std::span<char*> argv);

}  // namespace tellune::shell

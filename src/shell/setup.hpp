#pragma once

// The setup sequence the application runs once, on the main thread, before its event loop: it
// settles the server (the "--server" option, the built-in default, the organisation's managed
// configuration), works out the console's start page and its notice, and creates the console
// window. Its order is fixed; each step relies on the settings the earlier ones wrote.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "framework/app.hpp"

namespace tellune::shell {

// The text of the first "--server" option among the arguments after the program name: the
// argument after "--server" (none when it is the last), or the rest of "--server=…".
std::optional<std::string> server_argument(std::span<const std::string> args);

// The built-in default server address (a build setting; test builds may replace it through
// the environment variable TELLUNE_TEST_DEFAULT_SERVER).
std::string default_server_address();

// Runs the sequence with the program's arguments after its name. Fails only when the menus, the
// tray or the console window cannot be made; every other failure is one line on standard error
// and the sequence goes on.
Result<void> setup_shell(const framework::App& app, std::span<const std::string> args);

}  // namespace tellune::shell

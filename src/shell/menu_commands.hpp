#pragma once

// What choosing a menu item does. Every choice in the tray menu and in the floating
// character's menu reaches on_menu_event on the main thread with the item's id; it starts the
// item's action and answers nobody. A failing action is written to standard error as
// "menu action {id} failed: {error}". Actions that take seconds (the local workspace, the
// screenshot) run on the blocking pool and the update check as a task, so the main thread
// never waits.

#include <string_view>

#include "framework/app.hpp"
#include "src/local_stack/stack_actions.hpp"

namespace tellune::shell {

void on_menu_event(const framework::App& app, std::string_view id);

// Starts the start or stop of the saved server's local instance on the blocking pool; the
// floating character says the outcome.
void spawn_local_stack_action(const framework::App& app, local_stack::StackMode mode);

}  // namespace tellune::shell

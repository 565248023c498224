#pragma once

// Starting, stopping and updating the local instance that serves the saved server, as the
// menus ask for it, with the floating character saying the outcome.

#include <string>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "src/local_stack/local_instances.hpp"

namespace tellune::local_stack {

enum class StackMode { kStart, kStop, kUpdate };

inline constexpr char kNoManagedInstance[] = "Choose a managed local instance first.";

// Runs `mode` on the instance's Compose project. Blocking.
Result<void> run_local_stack_operation(const framework::App& app, const Instance& instance,
                                       StackMode mode);

// Runs `mode` on the registered instance of the saved server; kNoManagedInstance when the saved
// server is not one. Blocking.
Result<void> choose_managed_instance(const framework::App& app, StackMode mode);

// choose_managed_instance, then "desktop:say" to the window "blobby" with "Tellune is
// starting.", "Tellune is stopped.", "Tellune is up to date." or the failure's text. Blocking.
void announce_stack_state(const framework::App& app, StackMode mode);

}  // namespace tellune::local_stack

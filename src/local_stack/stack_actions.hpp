#pragma once

// Starting, stopping and updating a registered local instance: for the menus (with the floating
// character saying the outcome) and for the shell's switch to a local workspace (which waits
// until the started instance can be used). One operation at a time: each holds the operation
// lock for its whole run, and one that finds it taken is refused at once.

#include <string>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "src/local_stack/instance_readiness.hpp"
#include "src/local_stack/local_instances.hpp"

namespace tellune::local_stack {

enum class StackMode { kStart, kStop, kUpdate };

inline constexpr char kNoManagedInstance[] = "Choose a managed local instance first.";
inline constexpr char kRuntimeNotInstalled[] =
    "The local runtime is not installed. Prepare this computer first.";

// Runs `mode` on the instance's Compose project under the operation lock: for start (and
// update) the engine is made sure of first; then the docker tool is found and the stack folder
// made complete; start is "up --detach" (it does not wait for the instance to answer), stop is
// "stop", update is `update_instance`. Blocking.
Result<void> run_local_stack_operation(const framework::App& app, const Instance& instance,
                                       StackMode mode);

// Runs `mode` on the registered instance of the saved server; kNoManagedInstance when the saved
// server is not one. Blocking.
Result<void> choose_managed_instance(const framework::App& app, StackMode mode);

// choose_managed_instance, then "desktop:say" to the window "blobby" with "Tellune is
// starting.", "Tellune is stopped.", "Tellune is up to date." or the failure's text. Blocking.
void announce_stack_state(const framework::App& app, StackMode mode);

// Starts `instance` and waits until it can be used (readiness, then the session check). The
// operation lock is held only while it starts, so another operation may run during the wait.
// Blocking.
Result<void> start_and_await_instance(const framework::App& app, const Instance& instance,
                                      ReadinessWait wait = {});

}  // namespace tellune::local_stack

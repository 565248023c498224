#pragma once

// The marker file `runtime-setup-pending` in the application's data folder: present while the
// local set-up waits for the computer to restart. Only its presence counts.

#include <filesystem>

#include "base/result.hpp"
#include "framework/app.hpp"

namespace tellune::app {

// The marker's path, or the framework's text when the data folder cannot be resolved.
Result<std::filesystem::path> runtime_setup_marker(const framework::App& app);

// Deletes the marker at `marker` (its path, resolved beforehand); a missing one is fine. Gives
// the system's message otherwise.
Result<void> remove_runtime_setup_marker(const std::filesystem::path& marker);

}  // namespace tellune::app

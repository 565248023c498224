#pragma once

// The application as start-up assembles it, for the subcommands that drive the real core: on
// the headless backend, without the plugins that need a display or a session bus, with the
// scripted dialogs of the run.

#include <memory>

#include "base/async/runtime.hpp"
#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/headless/headless_backend.hpp"
#include "framework/headless/headless_dialog.hpp"

namespace tellune::dev {

Result<framework::App> assemble_headless(
    std::unique_ptr<framework::headless::HeadlessBackend> backend,
    const std::shared_ptr<async::Runtime>& runtime,
    std::shared_ptr<framework::HeadlessDialogs> dialogs);

}  // namespace tellune::dev

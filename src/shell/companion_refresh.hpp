#pragma once

// The companion windows follow the server: each time the console has loaded a page of the
// saved server (at start-up, after a switch of server, when a local workspace has become ready
// or a server that did not answer at start comes up).

#include <string>

#include "base/result.hpp"
#include "base/url/url.hpp"
#include "framework/app.hpp"
#include "src/settings/settings.hpp"

namespace tellune::shell {

// Moves the open floating character and quick-ask panel (hidden first) to their pages of
// `server` and destroys the extra quick-ask panels. Stops at the first failure; windows already
// moved stay moved.
Result<void> recreate_companion_windows(const framework::App& app, const url::Url& server);

// Grants the server's pages their commands, brings the floating character in line with
// `settings` and creates the quick-ask panel when there is none. Each failure is one line on
// standard error; only a failed grant stops the later steps.
void refresh_companion_windows(const framework::App& app, const std::string& server,
                               const settings::Settings& settings);

}  // namespace tellune::shell

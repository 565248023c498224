#pragma once

// The switch to another server. Everything an agent was given here belongs to one server, so
// the switch takes it all back before the new server is saved, then moves the console and the
// companion windows to the new server. It holds the Device lock throughout, so it never
// overlaps pairing, unlinking or the clean-up after a revocation. No device link starts for the
// new server until the person pairs with it (or the next start).

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/url/url.hpp"
#include "framework/app.hpp"
#include "framework/window.hpp"
#include "src/settings/settings.hpp"

namespace tellune::shell {

// Switches to `server` and shows `page` of it (relative, no leading slash) in `window`, or the
// readiness page without one; with `deployment` "server" a pending local set-up is dropped.
// A server the managed configuration refuses changes nothing. The take-back runs every step
// past a failure and ends the switch with the first one; that, or a failure to save the new
// server, leaves the old server saved (with its access gone). After the save, the first
// failing step ends the switch with its text and the new server stays saved.
boost::asio::awaitable<Result<void>> leave_server(framework::App app, framework::Window window,
                                                  url::Url server, std::optional<std::string> page,
                                                  settings::Deployment deployment);

}  // namespace tellune::shell

#pragma once

// The commands that move the application onto a local workspace, a server instance that runs
// on this computer: `set_up_local` installs a new one with its owner and switches to it,
// `use_local` starts an installed one (or the old single local server at
// "http://localhost:3000/") and switches to it, and `resume_local` starts the workspace the
// application is already set to and opens its dashboard. The long steps run on the blocking
// pool; the switch itself is `leave_server` (server_switch.hpp).

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/window.hpp"
#include "src/local_stack/local_setup.hpp"

namespace tellune::shell {

inline constexpr char kConnectionChanged[] =
    "The connection changed while the workspace was starting.";

// Null once the application uses the new instance.
boost::asio::awaitable<Result<void>> set_up_local(framework::App app, framework::Window window,
                                                  local_stack::Owner owner);

// Null once the application uses the instance `instance_id` (any UUID form), or without one the
// server at "http://localhost:3000/".
boost::asio::awaitable<Result<void>> use_local(framework::App app, framework::Window window,
                                               std::optional<std::string> instance_id);

// True when the saved local workspace was started and its dashboard opened in `window`, false
// when there is nothing to resume.
boost::asio::awaitable<Result<bool>> resume_local(framework::App app, framework::Window window);

// The wait both of the last two share: false unless the saved server is an installed local
// instance; otherwise starts it, and once it can be used, under the device link's lock and only
// if no switch of server happened meanwhile, grants it the console, opens its dashboard in
// `window` and brings the companion windows to it.
boost::asio::awaitable<Result<bool>> await_local_workspace(framework::App app,
                                                           framework::Window window);

}  // namespace tellune::shell

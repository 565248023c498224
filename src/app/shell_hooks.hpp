#pragma once

// What the kernel and the subsystems ask of the parts that the shell assembles above them: the
// tray menu and the floating character's menu, which gather every subsystem's items, the
// console's handlers, which reach the browsers and the sign-in, and the agent sessions, which
// stand on the folder grants that ask them to stop. The shell registers the hooks
// while it assembles the application; a step whose hook is not registered (an application a
// tool or a test assembles without the shell) does nothing and succeeds.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "src/settings/settings.hpp"

namespace tellune::app {

struct ShellHooks {
  // A page starts loading in the console: what was shown over the old page goes.
  std::function<void(const framework::App&)> console_page_started;
  // The console has finished loading a page of `server`, the saved server: the companion
  // windows follow it.
  std::function<void(const framework::App&, const std::string& server, const settings::Settings&)>
      console_server_page_loaded;
  // The console's navigation handler: true lets the navigation proceed.
  std::function<bool(const framework::App&, const std::string& url)> console_navigation;
  // The tray menu is built again, after the items it shows have changed.
  std::function<Result<void>(const framework::App&)> rebuild_tray_menu;
  // The floating character's check marks, then its window, follow `settings` (just saved).
  std::function<Result<void>(const framework::App&, const settings::Settings&)>
      apply_blobby_settings;
  // The agent sessions working in `folder` or below it stop, since it was granted again or
  // revoked.
  std::function<boost::asio::awaitable<void>(framework::App, std::string folder)>
      stop_agent_sessions_in_folder;
};

// The registered hooks, each one that was not registered filled in with a step that does
// nothing and succeeds.
ShellHooks shell_hooks(const framework::App& app);

}  // namespace tellune::app

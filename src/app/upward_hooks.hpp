#pragma once

// The one table of what the kernel and the subsystems ask of the layers above them: the
// console's handlers (the browsers, the sign-in and the companion windows follow its pages), the
// tray menu and the floating character's menu, which gather every subsystem's items, and the
// steps that take the device link's work back from the subsystems (agent sessions, browsers,
// screen control, whole-computer and routine grants) when a call, a link run or the server's
// access ends, or a folder grant changes.
//
// The shell registers the table once, in `assemble()`. Every step is required: a table with an
// empty step, or none registered, is a fault of the assembly and panics where it shows. A tool or
// test that assembles a part of the application names the steps it does without; those do
// nothing and succeed.

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "platform/credential_store.hpp"
#include "shell_core/claims.hpp"
#include "src/settings/settings.hpp"

namespace tellune::app {

struct UpwardHooks {
  template <typename T>
  using Task = boost::asio::awaitable<T>;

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
  std::function<Task<void>(framework::App, std::string folder)> stop_agent_sessions_in_folder;
  // Every agent session is woken and removed. Never fails.
  std::function<Task<void>(const framework::App&)> stop_all_agent_sessions;
  // Every native tab and local browser is closed; failures are written to standard error.
  std::function<Task<void>(const framework::App&)> close_all_browsers;
  // The screen grant is dropped, the overlay closed and its stop shortcut unregistered.
  std::function<void(const framework::App&)> take_back_screen;
  // Every whole-computer grant is removed.
  std::function<Result<void>(const framework::App&)> clear_computer_grants;
  // Every routine grant is removed. The keychain calls of both routine steps go to `keychain`,
  // so that they share the bound of the command that takes the grants back.
  std::function<Result<void>(const framework::App&,
                             std::shared_ptr<platform::CredentialStore> keychain)>
      clear_routine_grants;
  // Only the grants that name no routine and belong to `identity` (with none: only the grants
  // that name no routine) stay.
  std::function<Result<void>(const framework::App&,
                             const std::optional<shell_core::DeviceIdentity>& identity,
                             std::shared_ptr<platform::CredentialStore> keychain)>
      reconcile_routine_grants;
};

BOOST_DESCRIBE_STRUCT(UpwardHooks, (),
                      (console_page_started, console_server_page_loaded, console_navigation,
                       rebuild_tray_menu, apply_blobby_settings, stop_agent_sessions_in_folder,
                       stop_all_agent_sessions, close_all_browsers, take_back_screen,
                       clear_computer_grants, clear_routine_grants, reconcile_routine_grants))

// Registers `hooks` as the application's table. The steps named in `left_out` do nothing and
// succeed (a navigation proceeds); any other empty step panics here, naming it, as does a
// name in `left_out` that is no step.
void register_upward_hooks(const framework::App& app, UpwardHooks hooks,
                           std::initializer_list<std::string_view> left_out = {});

// The registered table; panics when none was registered.
UpwardHooks upward_hooks(const framework::App& app);

}  // namespace tellune::app

#pragma once

// The application's menu items. There is no menu bar: the tray menu and the floating
// character's menu are built from one set of items, made once while the setup sequence runs
// and kept in the managed state BuiltMenu. Because every menu holds the same item objects, a
// change made through ShellMenu (enabled state, accelerator, check mark) shows at once in every
// menu that holds it. Menus built later reuse the items; no item is ever replaced.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/menu.hpp"
#include "framework/tray.hpp"
#include "src/companion/blobby_menu.hpp"
#include "src/settings/settings.hpp"

namespace tellune::shell {

struct ShellMenu {
  companion::BlobbyMenuItems blobby;
  framework::MenuItem open_console;
  framework::MenuItem new_chat;
  framework::MenuItem quick_ask;
  framework::MenuItem screenshot_chat;
  framework::MenuItem settings;
  framework::MenuItem change_server;
  framework::MenuItem local_start;
  framework::MenuItem local_stop;
  framework::MenuItem local_update;
};

// The managed state holding the items once the tray icon exists; the assembly registers it
// empty.
struct BuiltMenu {
  std::optional<ShellMenu> items;
};

// The tray icon's picture, kept in the program.
std::span<const std::uint8_t> tray_icon_png();

// Checks that `png` is a PNG picture the tray can show (the signature and a well-formed header
// chunk); gives the reason otherwise.
Result<void> check_tray_picture(std::span<const std::uint8_t> png);

// Makes the shared items from `settings`, the managed configuration and the local instance
// registry, creates the tray icon "tray" with its menu, keeps the items in BuiltMenu and sets the
// menu-choice handler. Runs once, on the main thread, from the setup sequence; gives the
// framework's error when an item, the menu or the icon cannot be made.
Result<framework::TrayIcon> build_app_menu(const framework::App& app,
                                           const settings::Settings& settings);

// Shows on "open-console", "screenshot-chat" and "quick-ask" the accelerator of their binding
// when it is in force, and none otherwise. Stops at the first failure.
Result<void> refresh_menu_accelerators(const ShellMenu& menu, const framework::App& app);

// "local-start" and "local-stop" follow `local` (whether the current server is a registered
// local instance); "local-update" whether any registered instance is installed.
Result<void> update_local_menu_items(const ShellMenu& menu, const framework::App& app, bool local);

// The floating character's check marks, then its window, follow `settings` (just saved).
Result<void> apply_blobby_settings(const framework::App& app, const settings::Settings& settings);
// The same after a setter: its error is given unchanged and nothing is applied.
Result<void> apply_blobby_settings(const framework::App& app,
                                   const Result<settings::Settings>& saved);

// A copy of ShellMenu; none before build_app_menu succeeded.
std::optional<ShellMenu> shell_menu(const framework::App& app);

}  // namespace tellune::shell

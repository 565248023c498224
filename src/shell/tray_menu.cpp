#include "src/shell/tray_menu.hpp"

#include "src/app/app_services.hpp"
#include "src/app/tray_texts.hpp"
#include "src/companion/activity_menu.hpp"
#include "src/companion/pinned_agents.hpp"

namespace tellune::shell {
namespace {

using framework::MenuEntry;
using framework::MenuItem;
using framework::MenuSeparator;
using framework::Submenu;

constexpr char kNoShellMenu[] = "The menu is not built yet.";

Result<std::optional<Submenu>> pinned_agents_submenu(const framework::App& app) {
  const settings::Settings saved = app::settings_of(app).load_settings().settings;
  if (saved.pinned_agents.empty())
    return std::nullopt;
  auto items = companion::pinned_agent_menu_items(saved.pinned_agents);
  if (!items)
    return fail(items.error());
  Submenu submenu{"Trò chuyện mới với", true, {}};
  for (MenuItem& item : *items)
    submenu.entries.push_back({std::move(item)});
  return submenu;
}

}  // namespace

Result<framework::Menu> build_shell_tray_menu(const framework::App& app) {
  const std::optional<ShellMenu> menu = shell_menu(app);
  if (!menu)
    return fail(kNoShellMenu);
  return build_tray_menu(*menu, app);
}

Result<framework::Menu> build_tray_menu(const ShellMenu& menu, const framework::App& app) {
  Submenu blobby = companion::add_blobby_submenu(menu.blobby);
  auto activity = companion::add_activity_tray_section(app);
  if (!activity)
    return fail(activity.error());
  auto pinned = pinned_agents_submenu(app);
  if (!pinned)
    return fail(pinned.error());
  auto check_updates = MenuItem::make("check-updates", "Kiểm tra bản cập nhật…", true);
  if (!check_updates)
    return fail(check_updates.error());
  Submenu local{
      "Tellune trên máy này", true, {{menu.local_start}, {menu.local_stop}, {menu.local_update}}};
  // Named as the local runtime's failure texts send the person to it.
  auto export_diagnostics = MenuItem::make(kExportDiagnosticsId, "Export Diagnostics", true);
  if (!export_diagnostics)
    return fail(export_diagnostics.error());
  Submenu help{"Help", true, {{*export_diagnostics}}};

  framework::Menu tray;
  std::vector<MenuEntry>& entries = tray.entries;
  entries.push_back({menu.open_console});
  entries.push_back({menu.new_chat});
  if (*pinned)
    entries.push_back({std::move(**pinned)});
  entries.push_back({menu.quick_ask});
  entries.push_back({menu.screenshot_chat});
  entries.push_back({MenuSeparator{}});
  entries.push_back({std::move(blobby)});
  entries.push_back({std::move(*activity)});
  entries.push_back({std::move(local)});
  entries.push_back({MenuSeparator{}});
  entries.push_back({menu.settings});
  entries.push_back({menu.change_server});
  entries.push_back({*check_updates});
  entries.push_back({std::move(help)});
  entries.push_back({MenuSeparator{}});
  entries.push_back({MenuItem::make_quit(kQuitLabel)});
  return tray;
}

Result<void> rebuild_tray_menu(const framework::App& app) {
  const std::optional<framework::TrayIcon> tray = app::find_tray(app);
  if (!tray)
    return {};
  auto built = build_shell_tray_menu(app);
  if (!built)
    return fail(built.error());
  tray->set_menu(std::move(*built));
  return {};
}

Result<void> popup_blobby_menu(const framework::App& app, const framework::Window& window) {
  auto built = build_shell_tray_menu(app);
  if (!built)
    return fail(built.error());
  const std::shared_ptr<framework::MenuBackend> popups =
      app.state<app::AppMenus>().lock_ignoring_poison()->popups;
  return popups->popup(*built, window.label());
}

}  // namespace tellune::shell

#include "src/shell/shell_menu.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "src/app/embedded_ui.hpp"
#include "src/app/managed_config.hpp"
#include "src/app/tray_texts.hpp"
#include "src/companion/companion_windows.hpp"
#include "src/local_stack/local_instances.hpp"
#include "src/shell/menu_commands.hpp"
#include "src/shell/shortcuts.hpp"
#include "src/shell/tray_menu.hpp"

namespace tellune::shell {
namespace {

using framework::MenuItem;
using settings::Action;

constexpr std::string_view kTrayIconFile = "tray-icon.png";
constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

bool some_instance_installed(const framework::App& app) {
  auto instances = local_stack::read_instances(app);
  return instances && std::ranges::any_of(*instances, &local_stack::Instance::installed);
}

bool current_server_is_local(const framework::App& app) {
  auto instance = local_stack::resolve_local_server(app);
  return instance && instance->has_value();
}

std::uint32_t big_endian(std::span<const std::uint8_t> bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | bytes[3];
}

Result<ShellMenu> make_items(const framework::App& app, const settings::Settings& settings) {
  auto blobby = companion::add_blobby_menu_items(settings);
  if (!blobby)
    return fail(blobby.error());
  const bool local = current_server_is_local(app);
  const bool installed = some_instance_installed(app);
  const bool server_locked = app::managed_config_copy(app).locked;

  struct Row {
    const char* id;
    const char* label;
    std::optional<std::string> accelerator;
    bool enabled;
  };
  const std::array<Row, 9> rows = {{
      {"open-console", "Mở Tellune", std::nullopt, true},
      {"new-chat", "Cuộc trò chuyện mới", "CmdOrCtrl+N", true},
      {"quick-ask", "Hỏi nhanh", std::nullopt, true},
      {"screenshot-chat", "Chụp màn hình vào cuộc trò chuyện mới", std::nullopt, true},
      {"settings", "Cài đặt…", "CmdOrCtrl+,", true},
      {"change-server", "Đổi máy chủ…", std::nullopt, !server_locked},
      {"local-start", "Bật", std::nullopt, local},
      {"local-stop", "Tắt", std::nullopt, local},
      {"local-update", "Cập nhật không gian làm việc cục bộ…", std::nullopt, installed},
  }};
  std::vector<MenuItem> items;
  for (const Row& row : rows) {
    auto item = MenuItem::make(row.id, row.label, row.enabled, row.accelerator);
    if (!item)
      return fail(item.error());
    items.push_back(*item);
  }
  return ShellMenu{std::move(*blobby), items[0], items[1], items[2], items[3],
                   items[4],           items[5], items[6], items[7], items[8]};
}

std::vector<std::uint8_t> tray_picture() {
  const std::span<const std::uint8_t> png = tray_icon_png();
  if (auto checked = check_tray_picture(png); !checked) {
    // The tray then shows the application's icon from the icon theme.
    std::fprintf(stderr, "tray icon: %s\n", checked.error().message.c_str());
    return {};
  }
  return {png.begin(), png.end()};
}

}  // namespace

std::span<const std::uint8_t> tray_icon_png() {
  for (const app::EmbeddedFile& file : app::embedded_ui_files()) {
    if (file.path == kTrayIconFile)
      return {reinterpret_cast<const std::uint8_t*>(file.bytes.data()), file.bytes.size()};
  }
  return {};
}

Result<void> check_tray_picture(std::span<const std::uint8_t> png) {
  // The signature, then the header chunk: length 13, type "IHDR", width and height.
  constexpr std::size_t kHeaderEnd = 8 + 8 + 13 + 4;
  if (png.size() < kHeaderEnd || !std::ranges::equal(png.first(8), kPngSignature))
    return fail("The picture is not a PNG image.");
  const std::span<const std::uint8_t> chunk = png.subspan(8);
  if (big_endian(chunk) != 13 || !std::ranges::equal(chunk.subspan(4, 4), std::string_view("IHDR")))
    return fail("The PNG image has no header.");
  if (big_endian(chunk.subspan(8)) == 0 || big_endian(chunk.subspan(12)) == 0)
    return fail("The PNG image has no pixels.");
  return {};
}

Result<framework::TrayIcon> build_app_menu(const framework::App& app,
                                           const settings::Settings& settings) {
  auto items = make_items(app, settings);
  if (!items)
    return fail(items.error());
  const app::AppMenus menus = *app.state<app::AppMenus>().lock_ignoring_poison();
  auto menu = build_tray_menu(*items, app);
  if (!menu)
    return fail(menu.error());
  auto tray = menus.trays->create({.id = app::kTrayId,
                                   .menu = std::move(*menu),
                                   .tooltip = app::kIdleTooltip,
                                   .icon_png = tray_picture()});
  if (!tray)
    return fail(tray.error());
  app.state<BuiltMenu>().lock_ignoring_poison()->items = std::move(*items);
  menus.choices->set_handler([weak = app.weak()](const std::string& id) {
    if (auto app = weak.lock())
      on_menu_event(*app, id);
  });
  return tray;
}

Result<void> refresh_menu_accelerators(const ShellMenu& menu, const framework::App& app) {
  for (const BindingRow& row : binding_rows(app)) {
    const MenuItem* item = row.action == Action::kOpenConsole      ? &menu.open_console
                           : row.action == Action::kScreenshotChat ? &menu.screenshot_chat
                           : row.action == Action::kQuickAsk       ? &menu.quick_ask
                                                                   : nullptr;
    if (item == nullptr)
      continue;
    const std::optional<std::string> shown = row.problem ? std::nullopt : row.accelerator;
    if (auto set = item->set_accelerator(shown); !set)
      return set;
  }
  return {};
}

Result<void> update_local_menu_items(const ShellMenu& menu, const framework::App& app, bool local) {
  menu.local_start.set_enabled(local);
  menu.local_stop.set_enabled(local);
  menu.local_update.set_enabled(some_instance_installed(app));
  return {};
}

Result<void> apply_blobby_settings(const framework::App& app, const settings::Settings& settings) {
  const std::optional<ShellMenu> menu = shell_menu(app);
  if (menu) {
    if (auto synced = companion::sync_blobby_menu_checks(menu->blobby, settings); !synced)
      return synced;
  }
  std::optional<std::string> server = settings.server_url;
  if (server && server->empty())
    server.reset();
  return companion::sync_blobby_window(app, server, settings);
}

Result<void> apply_blobby_settings(const framework::App& app,
                                   const Result<settings::Settings>& saved) {
  if (!saved)
    return fail(saved.error());
  return apply_blobby_settings(app, *saved);
}

std::optional<ShellMenu> shell_menu(const framework::App& app) {
  return app.state<BuiltMenu>().lock_ignoring_poison()->items;
}

}  // namespace tellune::shell

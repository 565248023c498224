#include "src/shell/appearance.hpp"

#include "src/app/app_services.hpp"
#include "src/app/console_window.hpp"
#include "src/app/page_load.hpp"
#include "src/companion/companion_windows.hpp"
#include "src/companion/quick_ask.hpp"

namespace tellune::shell {
namespace {

Result<void> apply_to_console(const framework::App& app, const settings::Appearance& appearance) {
  const std::optional<framework::Window> main = app.window("main");
  if (!main)
    return {};
  Result<std::string> shown = main->webview().url();
  if (!shown)
    return fail(shown.error());
  return app::apply_window_appearance(*main, app::is_local_page(*shown), appearance.mode,
                                      appearance.look);
}

}  // namespace

Result<void> apply_panel_appearance(const framework::Window& panel, settings::Mode mode) {
  if (auto themed = panel.set_theme(app::theme_of(mode)); !themed)
    return themed;
  return panel.set_effect(
      framework::BackdropEffect{framework::BackdropKind::kAcrylic, companion::kPanelCornerRadius});
}

Result<void> set_appearance(const framework::App& app, const settings::Appearance& appearance) {
  settings::SettingsStore& store = app::settings_of(app);
  if (store.load_settings().settings.appearance != appearance) {
    if (auto saved = store.set_appearance_setting(appearance.look, appearance.mode); !saved)
      return fail(saved.error());
  }
  if (auto applied = apply_to_console(app, appearance); !applied)
    return applied;
  if (const std::optional<framework::Window> panel = app.window(companion::kQuickAskLabel)) {
    if (auto applied = apply_panel_appearance(*panel, appearance.mode); !applied)
      return applied;
  }
  for (const framework::Window& window : app.windows()) {
    if (!companion::is_extra_quick_ask_label(window.label()))
      continue;
    if (auto applied = apply_panel_appearance(window, appearance.mode); !applied)
      return applied;
  }
  const settings::Settings saved = store.load_settings().settings;
  return companion::sync_blobby_window(app, saved.server_url, saved);
}

}  // namespace tellune::shell

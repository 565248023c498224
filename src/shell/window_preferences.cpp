#include "src/shell/window_preferences.hpp"

#include "src/app/app_services.hpp"
#include "src/app/plugins.hpp"
#include "src/app/tray_texts.hpp"

namespace tellune::shell {
namespace {

const framework::Autostart* autostart_of(const framework::App& app) {
  framework::Managed<app::Plugins>* plugins = app.try_state<app::Plugins>();
  return plugins ? plugins->lock_ignoring_poison()->autostart.get() : nullptr;
}

}  // namespace

DesktopState desktop_state(const framework::App& app) {
  settings::Settings saved = app::settings_of(app).load_settings().settings;
  const framework::Autostart* autostart = autostart_of(app);
  return DesktopState{
      .connection_revision = std::move(saved.connection_revision),
      .appearance = saved.appearance,
      .blobby = std::move(saved.blobby),
      .pinned = std::move(saved.pinned_agents),
      .shortcuts = binding_rows(app),
      .window =
          WindowView{
              .keep_running = saved.window.keep_running,
              .badge = saved.window.badge,
              .launch_at_login = autostart != nullptr && autostart->is_enabled(),
          },
  };
}

Result<void> set_window_preferences(const framework::App& app, const WindowView& preferences) {
  const framework::Autostart* autostart = autostart_of(app);
  Result<void> changed = fail("this application has no start-at-login service");
  if (autostart != nullptr)
    changed = preferences.launch_at_login ? autostart->enable() : autostart->disable();
  if (!changed)
    return fail("Cannot change whether Tellune opens at login: " + changed.error().message);
  if (auto saved = app::settings_of(app).set_window_preferences_setting(preferences.keep_running,
                                                                        preferences.badge);
      !saved)
    return fail(saved.error());
  if (preferences.badge)
    return {};
  return set_badge(app, 0);
}

Result<void> set_badge(const framework::App& app, std::uint32_t count) {
  const bool shown = app::settings_of(app).load_settings().settings.window.badge && count != 0;
  if (const std::optional<framework::Window> main = app.window("main")) {
    if (auto set = main->set_badge_count(shown ? std::optional(count) : std::nullopt); !set)
      return set;
  }
  return app::set_tray_badge(app, shown, count);
}

}  // namespace tellune::shell

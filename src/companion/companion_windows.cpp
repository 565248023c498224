#include "src/companion/companion_windows.hpp"

#include "base/json/codec.hpp"
#include "base/url/url.hpp"
#include "framework/app_pages.hpp"
#include "src/shell/console_window.hpp"
#include "src/shell/shell_init_script.hpp"
#include "tellune/build_config.hpp"

namespace tellune::companion {
namespace {

// The window `label`, created on `page` of `server` when missing.
Result<framework::Window> server_page_window(const framework::App& app, std::string_view label,
                                             const std::string& server, std::string_view page,
                                             std::optional<framework::Theme> theme,
                                             bool visible = true) {
  if (auto window = app.window(label))
    return *window;
  auto base = url::Url::parse(server);
  if (!base)
    return fail(base.error());
  auto address = url::Url::parse(page, &*base);
  if (!address)
    return fail(address.error());
  auto options = shell::console_data_dir(app, std::string(label), address->href());
  if (!options)
    return fail(options.error());
  options->webview.init_scripts = {shell::shell_init_script(build::kVersion, label)};
  options->theme = theme;
  options->visible = visible;
  options->focused = visible;
  return app.create_window(std::move(*options));
}

bool console_on_local_page(const framework::App& app) {
  const std::optional<framework::Window> main = app.window("main");
  if (!main)
    return false;
  const Result<std::string> shown = main->webview().url();
  return shown && framework::is_app_page(*shown);
}

}  // namespace

Result<void> sync_blobby_window(const framework::App& app, const std::optional<std::string>& server,
                                const settings::Settings& settings) {
  const std::optional<framework::Window> existing = app.window(kBlobbyLabel);
  if (!settings.blobby.enabled)
    return existing ? existing->close() : Result<void>();
  if (console_on_local_page(app) || !server)
    return existing ? existing->hide() : Result<void>();
  auto window = server_page_window(app, kBlobbyLabel, *server, "desktop/blobby",
                                   shell::theme_of(settings.appearance.mode));
  if (!window)
    return fail(window.error());
  if (auto shown = window->show(); !shown)
    return shown;
  app.emit_to(kBlobbyLabel, "desktop:blobby", json::to_value(settings.blobby));
  return {};
}

Result<framework::Window> create_quick_ask_window(const framework::App& app,
                                                  const std::string& server,
                                                  const settings::Appearance& appearance) {
  return server_page_window(app, kQuickAskLabel, server, "desktop/quick-ask",
                            shell::theme_of(appearance.mode), /*visible=*/false);
}

namespace {

// The open panel, or a new one on the server.
Result<framework::Window> quick_ask_window(const framework::App& app,
                                           const std::optional<std::string>& server,
                                           const settings::Appearance& appearance) {
  if (auto window = app.window(kQuickAskLabel))
    return *window;
  if (!server)
    return fail(kNoServerForQuickAsk);
  return create_quick_ask_window(app, *server, appearance);
}

Result<void> show_and_focus(const framework::Window& window) {
  if (auto shown = window.show(); !shown)
    return shown;
  return window.focus();
}

}  // namespace

Result<void> focus_quick_ask(const framework::App& app, const std::optional<std::string>& server,
                             const settings::Appearance& appearance) {
  auto window = quick_ask_window(app, server, appearance);
  if (!window)
    return fail(window.error());
  auto monitor = app.primary_monitor();
  if (!monitor)
    return fail(monitor.error());
  if (!*monitor)
    return fail(kNoMonitorForQuickAsk);
  if (auto shown = show_and_focus(*window); !shown)
    return shown;
  app.emit_to(kQuickAskLabel, "desktop:quick-focus", boost::json::value(nullptr));
  return {};
}

Result<void> toggle_quick_ask(const framework::App& app, const std::optional<std::string>& server,
                              const settings::Appearance& appearance) {
  const bool existed = app.window(kQuickAskLabel).has_value();
  auto window = quick_ask_window(app, server, appearance);
  if (!window)
    return fail(window.error());
  if (existed) {
    if (auto visible = window->is_visible(); visible && *visible)
      return window->hide();
  }
  if (auto shown = show_and_focus(*window); !shown)
    return shown;
  app.emit_to(kQuickAskLabel, "desktop:quick-ask", boost::json::value(nullptr));
  return {};
}

}  // namespace tellune::companion

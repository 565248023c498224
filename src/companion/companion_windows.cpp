#include "src/companion/companion_windows.hpp"

#include "base/json/codec.hpp"
#include "base/url/url.hpp"
#include "framework/app_pages.hpp"
#include "src/shell/appearance.hpp"
#include "src/shell/console_window.hpp"
#include "src/shell/dropped.hpp"
#include "src/shell/shell_init_script.hpp"
#include "tellune/build_config.hpp"

namespace tellune::companion {
namespace {

// Files dropped on the floating character go to the console's chat.
void on_blobby_drag_drop(const framework::WeakApp& weak, const framework::WindowEvent& event) {
  const auto* drag = std::get_if<framework::DragDrop>(&event);
  if (drag == nullptr || drag->phase != framework::DragDrop::Phase::kDrop)
    return;
  if (const std::optional<framework::App> app = weak.lock())
    shell::emit_dropped(*app, drag->paths);
}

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
  auto window = app.create_window(std::move(*options));
  if (window && label == kBlobbyLabel)
    window->on_event([weak = app.weak()](const framework::WindowEvent& event) {
      on_blobby_drag_drop(weak, event);
    });
  return window;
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
  auto created = server_page_window(app, kQuickAskLabel, server, "desktop/quick-ask",
                                    shell::theme_of(appearance.mode), /*visible=*/false);
  if (!created)
    return created;
  if (auto dressed = shell::apply_panel_appearance(*created, appearance.mode); !dressed)
    return fail(dressed.error());
  return created;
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

// The quick-ask panel, created when missing, shown and focused.
Result<void> show_quick_ask_panel(const framework::App& app,
                                  const std::optional<std::string>& server,
                                  const settings::Appearance& appearance) {
  auto window = quick_ask_window(app, server, appearance);
  if (!window)
    return fail(window.error());
  if (auto shown = window->show(); !shown)
    return shown;
  return window->focus();
}

}  // namespace

Result<void> focus_quick_ask(const framework::App& app, const std::optional<std::string>& server,
                             const settings::Appearance& appearance) {
  auto monitor = app.primary_monitor();
  if (!monitor)
    return fail(monitor.error());
  if (!*monitor)
    return fail(kNoMonitorForQuickAsk);
  if (auto shown = show_quick_ask_panel(app, server, appearance); !shown)
    return shown;
  app.emit_to(kQuickAskLabel, "desktop:quick-focus", boost::json::value(nullptr));
  return {};
}

Result<void> toggle_quick_ask(const framework::App& app, const std::optional<std::string>& server,
                              const settings::Appearance& appearance) {
  if (std::optional<framework::Window> shown = app.window(kQuickAskLabel)) {
    if (auto visible = shown->is_visible(); visible && *visible)
      return shown->hide();
  }
  if (auto shown = show_quick_ask_panel(app, server, appearance); !shown)
    return shown;
  app.emit_to(kQuickAskLabel, "desktop:quick-ask", boost::json::value(nullptr));
  return {};
}

Result<void> dictate_quick_ask(const framework::App& app, const std::optional<std::string>& server,
                               const settings::Appearance& appearance, Dictation dictation) {
  if (dictation == Dictation::kStart) {
    if (auto shown = show_quick_ask_panel(app, server, appearance); !shown)
      return shown;
  }
  app.emit_to(kQuickAskLabel, "desktop:dictate",
              boost::json::value(dictation == Dictation::kStart ? "start" : "stop"));
  return {};
}

}  // namespace tellune::companion

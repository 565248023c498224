#include "src/companion/companion_windows.hpp"

#include "base/json/codec.hpp"
#include "base/url/url.hpp"
#include "framework/app_pages.hpp"
#include "src/shell/console_window.hpp"
#include "src/shell/shell_init_script.hpp"
#include "tellune/build_config.hpp"

namespace tellune::companion {
namespace {

constexpr char kBlobbyLabel[] = "blobby";
constexpr char kQuickAskLabel[] = "quick-ask";

// The window `label`, created on `page` of `server` when missing.
Result<framework::Window> server_page_window(const framework::App& app, std::string_view label,
                                             const std::string& server, std::string_view page,
                                             std::optional<framework::Theme> theme) {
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

Result<void> toggle_quick_ask(const framework::App& app, const std::optional<std::string>& server,
                              const settings::Appearance& appearance) {
  std::optional<framework::Window> window = app.window(kQuickAskLabel);
  if (!window) {
    if (!server)
      return fail(kNoServerForQuickAsk);
    auto created = server_page_window(app, kQuickAskLabel, *server, "desktop/quick-ask",
                                      shell::theme_of(appearance.mode));
    if (!created)
      return fail(created.error());
    window = *created;
  } else if (auto visible = window->is_visible(); visible && *visible) {
    return window->hide();
  }
  if (auto shown = window->show(); !shown)
    return shown;
  if (auto focused = window->focus(); !focused)
    return focused;
  app.emit_to(kQuickAskLabel, "desktop:quick-ask", boost::json::value(nullptr));
  return {};
}

}  // namespace tellune::companion

#include "src/app/console_window.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "framework/plugins/window_state.hpp"
#include "src/app/app_services.hpp"
#include "src/app/page_load.hpp"
#include "src/app/plugins.hpp"
#include "src/app/shell_init_script.hpp"
#include "src/app/upward_hooks.hpp"
#include "tellune/build_config.hpp"

namespace tellune::app {
namespace {

using settings::Look;
using settings::Mode;

constexpr char kWebviewFolder[] = "console-webview";
constexpr double kFirstStartShare = 0.8;

// Whether this is the first start as far as windows go: no `.window-state.json` yet. A
// configuration folder that cannot be resolved skips the first-start sizing.
bool first_start(const framework::App& app) {
  auto folder = app.config_dir();
  if (!folder)
    return false;
  std::error_code error;
  return !std::filesystem::exists(*folder / framework::kWindowStateFileName, error) && !error;
}

// The colour the window is created with, before its real theme is known: the system mode
// starts light.
framework::Rgba creation_background(Mode mode, Look look) {
  return console_background(false, mode, look, framework::Theme::kLight);
}

void on_main_window_event(const framework::App& app, const framework::WindowEvent& event) {
  const auto* close = std::get_if<framework::CloseRequested>(&event);
  if (!close)
    return;
  const settings::Settings saved = settings_of(app).load_settings().settings;
  if (!saved.window.keep_running) {
    app.exit(0);
    return;
  }
  close->prevent();
  if (auto window = app.window(kMainLabel)) {
    if (auto hidden = window->hide(); !hidden)
      std::fprintf(stderr, "close: %s\n", hidden.error().message.c_str());
  }
}

// This host has no backdrop material to show through a clear window (without a compositor a
// clear window or web view is black), so where the console asks for clear the window and its
// web view take the solid colour of the window's theme as the material's stand-in.
framework::Rgba window_colour(framework::Rgba colour, framework::Theme theme) {
  if (colour.alpha != 0)
    return colour;
  return theme == framework::Theme::kDark ? kDark : kLight;
}

Result<void> set_background(const framework::Window& window, framework::Rgba colour,
                            framework::Theme theme) {
  const framework::Rgba shown = window_colour(colour, theme);
  if (auto set = window.set_background_color(shown); !set)
    return set;
  return window.webview().set_background_color(shown);
}

}  // namespace

std::optional<framework::Theme> theme_of(Mode mode) {
  switch (mode) {
    case Mode::kLight:
      return framework::Theme::kLight;
    case Mode::kDark:
      return framework::Theme::kDark;
    case Mode::kSystem:
      break;
  }
  return std::nullopt;
}

framework::Rgba console_background(bool local_page, Mode mode, Look look, framework::Theme theme) {
  if (local_page || look == Look::kGlass)
    return kClear;
  switch (mode) {
    case Mode::kLight:
      return kLight;
    case Mode::kDark:
      return kDark;
    case Mode::kSystem:
      break;
  }
  return theme == framework::Theme::kDark ? kDark : kLight;
}

framework::LogicalSize first_start_size(const framework::Monitor& monitor) {
  const double scale = monitor.scale_factor > 0 ? monitor.scale_factor : 1.0;
  const double width =
      std::max(monitor.size.width / scale * kFirstStartShare, kConsoleMinSize.width);
  const double height =
      std::max(monitor.size.height / scale * kFirstStartShare, kConsoleMinSize.height);
  return {std::round(width), std::round(height)};
}

Result<framework::WindowOptions> console_data_dir(const framework::App& app,
                                                  const std::string& label,
                                                  const std::string& page) {
  auto data_dir = app.data_dir();
  if (!data_dir)
    return fail(data_dir.error());
  framework::WindowOptions options;
  options.webview.label = label;
  options.webview.url = page;
  options.webview.data_dir = *data_dir / kWebviewFolder;
  // Without a cache folder the cache stays beside the data.
  if (auto cache_dir = app.cache_dir())
    options.webview.cache_dir = *cache_dir / kWebviewFolder;
  return options;
}

void start_console_web_processes(const framework::App& app) {
  if (auto options = console_data_dir(app, kMainLabel, {}))
    app.start_web_processes(options->webview);
}

Result<framework::Window> create_main_window(const framework::App& app,
                                             const std::string& start_page) {
  const settings::Settings saved = settings_of(app).load_settings().settings;
  const Look look = saved.appearance.look;
  const Mode mode = saved.appearance.mode;

  auto built = console_data_dir(app, kMainLabel, start_page);
  if (!built)
    return fail(built.error());
  framework::WindowOptions options = std::move(*built);
  options.title = "Tellune";
  options.webview.init_scripts = {shell_init_script(build::kVersion, kMainLabel)};
  options.inner_size = kConsoleSize;
  options.min_inner_size = kConsoleMinSize;
  options.theme = theme_of(mode);
  options.background = window_colour(creation_background(mode, look),
                                     options.theme.value_or(framework::Theme::kLight));
  options.webview.background = options.background;

  if (first_start(app)) {
    auto monitor = app.primary_monitor();
    if (!monitor)
      return fail(monitor.error());
    if (*monitor) {
      options.inner_size = first_start_size(**monitor);
      options.center = true;
    }
  } else {
    options = with_saved_window_state(app, std::move(options));
  }
  if (look == Look::kGlass)
    options.effect = framework::BackdropEffect{framework::BackdropKind::kMica, std::nullopt};
  // The window's handlers hold the application weakly: the application holds the window.
  options.webview.on_page_load = [weak = app.weak()](const framework::Webview& webview,
                                                     const std::string& url,
                                                     framework::PageLoadPhase phase) {
    if (auto app = weak.lock())
      on_page_load(*app, webview, url, phase);
  };

  options.webview.on_navigation = [weak = app.weak()](const framework::Webview&,
                                                      const std::string& url) {
    auto app = weak.lock();
    return !app || upward_hooks(*app).console_navigation(*app, url);
  };

  auto window = app.create_window(std::move(options));
  if (!window)
    return fail(window.error());

  if (auto theme = window->theme()) {
    const framework::Rgba colour = console_background(false, mode, look, *theme);
    if (auto set = set_background(*window, colour, *theme); !set)
      return fail(set.error());
  }
  window->on_event([weak = app.weak()](const framework::WindowEvent& event) {
    if (auto app = weak.lock())
      on_main_window_event(*app, event);
  });
  keep_window_state(app, *window);
  return window;
}

Result<void> apply_window_appearance(const framework::Window& window, bool local_page, Mode mode,
                                     Look look) {
  if (auto themed = window.set_theme(theme_of(mode)); !themed)
    return themed;
  std::optional<framework::BackdropEffect> effect;
  if (local_page || look == Look::kGlass)
    effect = framework::BackdropEffect{framework::BackdropKind::kMica, std::nullopt};
  if (auto set = window.set_effect(effect); !set)
    return set;
  auto theme = window.theme();
  if (!theme)
    return fail(theme.error());
  return set_background(window, console_background(local_page, mode, look, *theme), *theme);
}

}  // namespace tellune::app
